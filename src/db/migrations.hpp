// The versioned schema of velmo.db. Every database, whatever version wrote it,
// is brought to the same shape by applying the migrations it lacks, in order
// (1 to 17, then 19 on; there is no 18). The list is part of the file format.
#pragma once
#include <functional>
#include <vector>

#include "db/sqlite.hpp"

namespace velmo::db {

struct Migration {
  int version;
  const char* sql;                          // statements, run in order
  std::function<void(Connection&)> data;    // an optional data step after them
};

const std::vector<Migration>& migration_list();

// Applies the missing migrations, each together with its version record in one
// transaction (so a crash inside a migration leaves it unapplied and unrecorded),
// then runs the date-sort backfill. Throws on failure: start-up must then stop.
void run_migrations();
// The same over another list (tests).
void run_migrations(const std::vector<Migration>& list);
// An empty database is created by `fresh_script` (the schema the whole `list`
// produces) in one transaction, with every version of `list` recorded; null
// replays the list as for any other database.
void run_migrations(const std::vector<Migration>& list, const char* fresh_script);

// True while the search index of the current format is being filled next to
// the older one (the table emails_fts_fill exists); searches then use the
// older index.
bool search_index_pending(Connection& conn);
// Creates the index being filled and its triggers unless they exist; call
// inside a transaction while search_index_pending.
void prepare_search_fill(Connection& conn);
// Puts the filled index in the older one's place; call inside a transaction,
// once every row is in it.
void switch_search_index(Connection& conn);

// The text the search index holds for a JSON list of addresses in `column` of
// emails (recipients, cc): the addresses separated by blanks.
std::string search_addresses_sql(const std::string& column);

// Fills `date_sort` for rows that lack it; returns the number of rows filled.
int backfill_date_sort(Connection& conn);

}  // namespace velmo::db
