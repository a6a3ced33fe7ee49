// History backfill: after a folder's first sync has fetched its newest page,
// this fetches everything older, newest first, for every folder of the
// account, on a thread of its own ("backfill-{id}") beside the forward sync.
// Progress is a per-folder checkpoint in `sync_state` (`backfill_uid`: every
// older UID below it is still missing; `backfill_done`), so it survives
// interruptions and restarts. Backfilled mail is only stored: no new-mail
// handlers, no notification, no sender collection.
//
// The thread runs cycles while a folder is pending:
//   open a session -> list folders into the cache (folders that cannot hold
//   messages are settled, "all mail" is left out) -> one pass per pending
//   folder, INBOX first, then by name -> a cycle without progress waits 30 s.
// A pass takes at most 80 pages of 25 from one folder, so a huge folder does
// not hold back the others. A rejected login sets "auth_error" and ends the
// thread; other errors end the cycle. A folder the server refuses to select
// is left for the thread's next start instead of ending every cycle at it.
// A stopped thread (the process ends, the account is changed or deleted)
// raises no error and puts back the status its pages replaced with "syncing".
#pragma once
#include <set>
#include <stop_token>
#include <string>

#include "mail/imap/session.hpp"

namespace velmo::sync {

inline constexpr size_t BACKFILL_PAGE = 25;
inline constexpr size_t BACKFILL_PAGES_PER_FOLDER_PASS = 80;

// Starts the account's backfill thread when a folder is pending, none runs and
// the account has credentials. Called at the end of every successful sync.
void maybe_start_backfill(long long account_id);

bool backfill_running(long long account_id);
// Asks every backfill thread to stop and waits, up to `timeout`.
bool stop_all_backfills(std::chrono::milliseconds timeout);
bool wait_backfills_idle(std::chrono::milliseconds timeout);
// Asks the account's backfill thread to stop and waits for it, up to `timeout`.
bool stop_backfill(long long account_id, std::chrono::milliseconds timeout);

// What one thread remembers between cycles: folders whose pass the server
// refused (SELECT answered NO, for one), skipped until the thread's next start.
struct BackfillState {
  std::set<std::string> refused;
};

enum class PassResult { done, progress };

// One folder pass on an open session. Throws on IMAP and network errors.
PassResult backfill_folder_pass(mail::imap::ImapSession& session, long long account_id, const std::string& folder,
                                std::stop_token stop = {});

// One cycle over the account's pending folders on an open session; true when
// a pass made progress. Throws on network errors and a rejected login.
bool backfill_cycle(mail::imap::ImapSession& session, long long account_id, BackfillState& state,
                    std::stop_token stop = {});

// The thread's work, on the calling thread: cycles until no folder is pending
// (or the stop, a rejected login, an account that cannot be loaded).
void run_backfill(long long account_id, std::stop_token stop = {});

}  // namespace velmo::sync
