// The search box's query language, read once into a typed query that every
// caller (the message list, the external API and its tools, the assistant's
// search tool) turns into the same conditions.
//
//   lunch friday        words are ANDed; each matches as a substring, the way
//                       a single word always has (short Chinese included)
//   "page fault"        a phrase: the quoted text as one substring
//   -draft              excludes mail that matches
//   ftrace OR kprobe    either side; OR binds tighter than the AND of spaces
//   from: to: cc:       the sender, the To and the Cc addresses (and the
//   subject: filename:  sender's name); the subject; an attachment's name
//   has:attachment  is:unread is:read is:starred is:answered
//   in:<folder>         a folder by name; in:inbox, in:sent, in:archive (and the
//                       other special folders) by role, whatever the server calls it
//   after:/before:      YYYY-MM-DD or 2026/12/1, local days; after: includes the
//                       day, before: ends where the day begins
//   larger:5M           at least that size (K, M, G)
//   category:work       the AI category, by key or by its Chinese name (工作)
//
// Reading never fails: an unknown operator, or a known one with a value it
// cannot read, is searched as the word it is; an unbalanced quote closes at the
// end; a dangling OR is dropped.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmo::store {

enum class SearchField { any, from, to, cc, subject, filename };

enum class SearchFlag { attachment, unread, read, starred, answered };

struct SearchAtom {
  enum class Kind { text, flag, folder, after, before, larger, category } kind = Kind::text;
  SearchField field = SearchField::any;  // for text
  SearchFlag flag = SearchFlag::attachment;
  // text: the words or phrase; folder: its name or role as typed; after and
  // before: the local day as YYYY-MM-DD; category: the category's key.
  std::string value;
  long long bytes = 0;  // larger
  bool phrase = false;  // the text was quoted

  bool operator==(const SearchAtom&) const = default;
};

// Mail matches a clause when it matches any of its atoms (none of them, when
// excluded).
struct SearchClause {
  std::vector<SearchAtom> any_of;
  bool excluded = false;

  bool operator==(const SearchClause&) const = default;
};

// Mail matches the query when it matches every clause; an empty query matches
// all mail.
struct SearchQuery {
  std::vector<SearchClause> clauses;

  bool empty() const { return clauses.empty(); }
  // The text of the first word or phrase that must occur anywhere in the mail,
  // for showing the passage around it; empty when there is none.
  std::string first_text() const;
  bool has_folder() const;
};

SearchQuery parse_search(std::string_view q);

// Length in bytes of the white-space character (Unicode's, the ideographic
// space included) at the start of `s`, or 0.
size_t query_space_at(std::string_view s);

// The AI category key for a key or Chinese name, empty when there is none.
std::string category_key(std::string_view name);

}  // namespace velmo::store
