// The waits of the sync and backfill threads, in one place so that tests and
// benchmarks can shorten them (tests must never sleep for real), and the
// interruptible sleep they all use.
//
// The defaults are the production values. Process-wide, behind its own mutex;
// read once at the start of each piece of work.
#pragma once
#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "mail/imap/client.hpp"

namespace velmo::sync {

using Millis = std::chrono::milliseconds;

struct SyncTuning {
  // Waits before the second and third attempt of an account sync.
  std::vector<Millis> retry_waits{Millis(15000), Millis(45000)};
  Millis chunk_pause{200};             // after each chunk of new mail
  Millis backfill_page_pause{200};     // after each backfill page
  Millis backfill_folder_pause{1000};  // after each folder pass
  Millis backfill_idle_wait{30000};    // after a backfill cycle without progress
  // Whether a successful sync starts the history backfill (tests that look at
  // one sync's effect, or step the backfill by hand, turn it off).
  bool start_backfill = true;
  // Whether a successful sync of an account that has no IDLE watcher starts
  // one, so that a new account's mail is pushed from the end of its first sync
  // rather than from the next tick (tests that drive syncs by hand turn it off).
  bool start_idle_watcher = true;
  // Adjusts the IMAP options of every session the sync and the backfill open
  // (tests dial a relay they can cut).
  std::function<void(mail::imap::ImapOptions&)> imap_options;
};

SyncTuning sync_tuning();
void set_sync_tuning(SyncTuning tuning);

// Sleeps for `d` unless stop is requested first; false when it was.
bool pause_for(Millis d, std::stop_token stop);

}  // namespace velmo::sync
