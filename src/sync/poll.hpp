// The scheduler's polling: which accounts are due for a sync, and the history
// backfill taken up again where a stopped process left it.
//
// An account is due when its last successful sync (`last_sync_at`; a value
// without zone is UTC, an unreadable one counts as never) lies
// `poll_interval_minutes` or more before `now`. A due account syncs INBOX, plus
// its archive folder once that folder is in the folder cache. Since
// `last_sync_at` moves only on success, a failing account is tried at every
// tick. Every account with history still pending and no backfill thread gets
// its backfill started again, so a process killed mid-backfill resumes at the
// first tick after the restart without anyone pressing "sync".
#pragma once
#include <chrono>
#include <vector>

namespace velmo::sync {

struct PollResult {
  std::vector<long long> started;  // accounts whose sync was started
  std::vector<long long> skipped;  // not due yet
};

// The interval in minutes: the stored setting, or the settings table's
// default when it is missing, zero or not a whole number.
long long poll_interval_minutes();

PollResult poll_due_accounts(std::chrono::sys_seconds now);

}  // namespace velmo::sync
