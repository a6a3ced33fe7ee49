// New mail in seconds: one IMAP IDLE connection (RFC 2177) per account on
// INBOX, which starts the account's INBOX sync as soon as the server reports
// a change. Polling by the scheduler stays as the fallback (servers without
// IDLE, other folders, a watcher that cannot connect).
//
// A watcher's thread ("idle-{id}"):
//   load the account -> open a session (through the account's proxy, as every
//   session) -> no IDLE capability: end, polling serves the account ->
//   SELECT INBOX -> one INBOX sync when the server holds mail the last sync
//   did not store (what arrived while unwatched) -> IDLE for at most
//   IDLE_REISSUE (servers may drop an IDLE after 30 minutes, RFC 2177 §3) -> a change starts the sync (and, when
//   one is already running, again once it has ended, so nothing that arrived
//   meanwhile waits for the next poll) -> IDLE again.
//   Any failure closes the session and reconnects after a back-off that
//   doubles from IDLE_BACKOFF_MIN up to IDLE_BACKOFF_MAX and starts over after
//   a session that got as far as idling. An account that cannot be loaded
//   (deleted, no credentials) or whose login the server refuses ends its
//   watcher; accounts in "auth_error" get none until a sync logs in again.
//
// Threads are owned here (one table behind a mutex); stop_idle_watchers ends
// them promptly: the IDLE wait checks its stop every half second.
#pragma once
#include <chrono>
#include <functional>
#include <vector>

#include "mail/imap/client.hpp"

namespace velmo::sync {

inline constexpr std::chrono::minutes IDLE_REISSUE{25};
inline constexpr std::chrono::seconds IDLE_BACKOFF_MIN{2};
inline constexpr std::chrono::seconds IDLE_BACKOFF_MAX{300};

// Starts a watcher for every account with credentials that has none, and
// ends the watchers of accounts that are gone (and lets start_idle_watcher
// start watchers again after stop_idle_watchers). Returns the accounts watched.
std::vector<long long> ensure_idle_watchers();
// Starts the account's watcher unless it has one (also one that ended because
// the server offers no IDLE: the tick retries those), has no credentials, or
// the watchers were stopped (shutting down) and not started again since.
void start_idle_watcher(long long account_id);
bool idle_watching(long long account_id);
// Stops one account's watcher (the account was changed or deleted).
void stop_idle_watcher(long long account_id);
// Stops every watcher and waits for them, up to `timeout`; true when all ended.
// Until ensure_idle_watchers runs again, no sync starts a watcher.
bool stop_idle_watchers(std::chrono::milliseconds timeout);

// Adjusts the IMAP options of the watchers' sessions (tests dial a relay).
void set_idle_imap_options(std::function<void(mail::imap::ImapOptions&)> adjust);

}  // namespace velmo::sync
