// Reading stored mail in lists: the message list with its filters and the
// full-text search, and the cursor over recently stored mail that external
// callers poll. Both answer with message summaries, the record every list of
// mail shares.
//
// Search. `q` is read as the query language of store/search_query.hpp and
// turned into conditions by store/search_sql.hpp. A word or phrase of three
// characters or more is a run of trigrams for the index of `emails_fts`
// (Chinese included); one of one or two characters matches what LIKE '%q%'
// matches, answered from the same index by a prefix query (db/text_search.hpp
// explains why that is exact). Both fold traditional Chinese to simplified, so
// either form finds both. FTS operators and LIKE wildcards in the words are just
// text. Each hit carries `match_passage` (store/match_passage.hpp) when the
// query's first word or phrase occurs in its body.
//
// Stateless; any thread (each uses its own database connection).
#pragma once
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "store/search_query.hpp"
#include "util/json.hpp"

namespace velmo::store {

inline constexpr long long LIST_LIMIT_MAX = 200;
inline constexpr long long LIST_LIMIT_DEFAULT = 50;
// Queries shorter than this many characters are matched by the LIKE rule.
inline constexpr size_t FTS_MIN_CHARS = 3;

struct EmailListQuery {
  std::optional<long long> account_id;
  std::string folder;  // empty: no folder given
  std::string q;       // the search query as typed
  std::optional<bool> is_read;
  std::optional<bool> starred;
  std::optional<bool> has_attachments;
  std::string category;
  std::string sender;     // occurs in the sender address or name
  std::string recipient;  // occurs in the recipients' JSON text
  std::string after;      // YYYY-MM-DD or an ISO date-time; empty: none
  std::string before;
  bool archived = false;
  // Search hits ranked by relevance (BM25 over the subject and body, the newer
  // of equal scores first) instead of newest first.
  bool by_relevance = false;
  long long limit = LIST_LIMIT_DEFAULT;  // clamped to 1..LIST_LIMIT_MAX
  long long offset = 0;                  // clamped to at least 0
};

// `total` (all matching messages) and `items` (the page of summaries), newest
// first, messages without a date last. Throws ArgumentError for a bad date.
//
// Without a search the list covers one folder (INBOX when none is given and
// `archived` is false; every folder when `archived` is true) and either the
// messages marked archived locally or those not marked; a search covers every
// folder and both.
Json list_emails(const EmailListQuery& query);

// Messages stored after `since_id` (of one account, when given) in ascending id
// order, at most `limit` (clamped to 1..200): `items`, and `latest_id`, the
// highest message id of the whole table (0 when empty), which the caller
// passes as `since_id` next time.
Json recent_emails(long long since_id = 0, std::optional<long long> account_id = std::nullopt,
                   long long limit = LIST_LIMIT_DEFAULT);

// The columns a summary is made from, for "SELECT {SUMMARY_COLUMNS} FROM emails
// e JOIN accounts a ON a.id = e.account_id".
extern const char* const SUMMARY_COLUMNS;
// A stored recipients or Cc value (a JSON list of "Name <address>" or bare
// addresses) as a JSON array of those strings; anything else as an empty one.
Json stored_address_list(const std::string& stored);
// The summary record of a row selected with SUMMARY_COLUMNS (with the
// recipients, and whether the message was answered or forwarded).
Json email_summary(const db::Row& row);

// Search text as it is compared: white space (Unicode's, the ideographic space
// included) trimmed from both ends.
std::string trim_query(std::string_view q);
// The FTS5 query that matches `q` as one phrase: in double quotes, with every
// double quote inside doubled.
std::string fts_phrase(std::string_view q);
// `q` with the LIKE wildcards % and _ and the escape character \ escaped, for
// "LIKE ? ESCAPE '\'".
std::string like_escape(std::string_view q);

}  // namespace velmo::store
