// A typed search query (store/search_query.hpp) as conditions on the emails
// table under the alias "e".
//
// Words, phrases and the from:, to:, cc: and subject: operators are answered by
// the full-text index. On the current index all of them that can be are joined
// into one FTS5 expression (`match`): a single lookup yields exactly the hits,
// which the list can count and page without touching the rows. An excluded
// term becomes NOT inside that expression when there is one, a NOT IN
// otherwise. The other operators are plain conditions on the row.
//
// While the index is being rebuilt (db::search_index_pending), the older index
// answers what it holds and LIKE the rest, as single queries always did.
#pragma once
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "store/search_query.hpp"

namespace velmo::store {

struct SearchSql {
  // The FTS5 expression every hit matches; empty when the query has none.
  std::string match;
  // Further conditions, joined with AND; `params` fill their placeholders in order.
  std::vector<std::string> conditions;
  std::vector<db::Param> params;
  // Every condition tests only columns that email_counts keeps.
  bool countable = true;
};

SearchSql search_sql(const SearchQuery& query, bool current_index);

}  // namespace velmo::store
