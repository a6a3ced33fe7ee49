// Clean-ups that keep the local database bounded and free of rows pointing at
// deleted accounts. Both are idempotent and run at every start (retention
// first); the orphan clean-up also runs after every account deletion.
#pragma once
#include "util/json.hpp"

namespace velmo::db {

// Trims logs and histories by age and count, and cancels agent runs left
// "running" by a dead process. Each step is one statement in autocommit.
void cleanup_retention();

// Removes data of accounts that no longer exist from the tables without foreign
// keys, dangling notifications, signatures of deleted accounts and draft
// directories without a draft. Returns {table or item: rows removed}, only
// entries above 0.
Json cleanup_orphans();

// With no account left, restarts the id counters of the account-scoped tables.
void reset_account_sequences_if_empty();

}  // namespace velmo::db
