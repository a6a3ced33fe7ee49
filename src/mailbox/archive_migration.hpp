// The one-time decision about mail that an earlier version archived only
// locally (marked `archived_local` but still in another server folder): move it
// into the account's archive folder on the server now, or leave it as it is.
// The setting `archive_migrate_done` holds the decision: 0 while it is open
// (written by the schema migration only when such mail existed), true once made;
// no setting means there was nothing to decide.
//
// Stateless; any thread.
#pragma once
#include <optional>

#include "util/json.hpp"

namespace velmo::mailbox {

// `count` of pending messages and `done` (false only while the decision is open).
Json archived_pending();
struct MigrationStart {
  std::optional<long long> job_id;  // none when nothing is pending
  long long migrating = 0;          // messages handed to the job
};
// Records the decision and submits one "imap_batch" archive job for the pending
// messages.
MigrationStart archived_migrate();
// Records the decision only; the marked mail keeps its mark.
void archived_dismiss();

}  // namespace velmo::mailbox
