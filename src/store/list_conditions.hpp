// The WHERE conditions of a message list or search: the filters of the list
// query and the search's own, over "emails e", with the index the planner must
// be told to use. Shared by the message list and the conversation list.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "store/email_list.hpp"
#include "store/search_query.hpp"
#include "util/text.hpp"

namespace velmo::store {

// Up to this many full-text hits, a search reads the hits by id and sorts
// them; above, it walks the date index.
inline constexpr long long FEW_HITS = 3000;

struct ListConditions {
  std::vector<std::string> sql;
  std::vector<db::Param> params;
  std::string index;  // " INDEXED BY …" when the planner must be told
  // Every condition tests only columns that email_counts keeps, so the total
  // can be summed from it.
  bool countable = true;
  std::string match;  // the full-text query of a search on the current index
  size_t match_sql = 0, match_param = 0;  // where its condition and parameter are

  void add(std::string condition) { sql.push_back(std::move(condition)); }
  void add(std::string condition, db::Param p) {
    sql.push_back(std::move(condition));
    params.push_back(std::move(p));
  }
  std::string where() const { return sql.empty() ? std::string() : " WHERE " + text::join(sql, " AND "); }
};

// Throws ArgumentError for a bad date. `current_index`: the search may use the
// current full-text index (false while it is being filled).
ListConditions list_conditions(const EmailListQuery& query, const SearchQuery& search, bool current_index);

// Asks the full-text index once. Up to FEW_HITS hits replace the MATCH
// condition by their ids (looked up and sorted directly, cheaper than walking
// the date index, which suits many hits), and their number is returned;
// above, nothing changes. Asking the index again for the page would repeat
// the costliest step, which grows with the mailbox (a phrase reads the
// position lists of all its trigrams). Call only when `c.match` is set.
std::optional<long long> match_by_ids(db::Connection& conn, ListConditions& c);

}  // namespace velmo::store
