// The sync engine: brings new mail of an account's folders from the IMAP server
// into the database, by UID. Each folder remembers the highest UID stored
// (`sync_state.last_uid`); new UIDs are fetched in chunks of 25, ascending, and
// the checkpoint is written after every chunk, so an interrupted sync resumes
// after the last stored chunk. A folder seen for the first time gets only its
// newest 25 messages; the history backfill (sync/backfill.hpp) fetches the
// rest. A changed UIDVALIDITY (RFC 3501 §2.3.1.1) throws the folder's local
// copy away and starts it again.
//
// One run of an account (sync_account):
//   load the account -> up to three attempts (waits 15 s, 45 s), each one IMAP
//   session over the requested folders -> status ok -> "new_mail"
//   notification for new INBOX mail -> new-mail handlers (sync_hooks.hpp) ->
//   backfill start when history is pending.
//   A rejected login ends at once with "auth_error"; three failed attempts give
//   "connection_error". A folder whose SELECT the server refuses (\Noselect,
//   deleted by another client) fails alone: no retry, no status change, no
//   notification; its result carries the error and the other folders go on. Every run ends in one of "ok", "auth_error",
//   "connection_error" (or, when the account cannot be loaded, leaves the
//   status alone), unless it is stopped midway (the process ends, the account
//   is changed or deleted): then it puts back the status it found, and a
//   failure after the stop counts as the stop, never as an error.
//
// Threads: start_sync runs sync_account on a thread of its own per account
// ("sync-{id}"), at most one per account (the running set). Several threads may
// store into the same folder (the backfill too); see store/message_store.hpp.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "mail/imap/session.hpp"
#include "store/account_files.hpp"
#include "util/json.hpp"

namespace velmo::sync {

inline constexpr size_t FIRST_SYNC_WINDOW = 25;
inline constexpr size_t FLAG_BATCH = 500;
inline constexpr size_t STATUS_DETAIL_MAX = 300;

struct FolderSyncResult {
  std::string folder;
  int new_count = 0;           // messages stored, inserted or already present
  std::string latest_subject;  // of the lowest-UID stored message with a subject
  std::vector<long long> new_email_ids;  // row ids in UID order
  std::optional<std::string> error;      // the server refused to open the folder
  Json to_json() const;
};

// One forward folder sync on a session the caller holds (after moving mail into
// a folder). Collects senders; never throws: on failure it logs and returns
// {folder, 0, "", []}. Leaves the account status alone.
FolderSyncResult resync_folder_with_mb(mail::imap::ImapSession& conn, long long account_id, const std::string& folder);

// Starts sync_account on a background thread. {"started": true}, or
// {"started": false, "reason": "syncing" | "no_credentials"}. While a sync of
// the account runs, the folders asked for are queued ("queued": true) and
// synced by that thread after its run.
Json start_sync(long long account_id, std::vector<std::string> folders = {"INBOX"});

// Runs the sync on the calling thread: {"ok", "folders": [per-folder results],
// "error": text or null}. Does not take the running mark.
Json sync_account(long long account_id, std::vector<std::string> folders = {"INBOX"});
Json sync_account(long long account_id, std::vector<std::string> folders, std::stop_token stop);

bool sync_running(long long account_id);
// Whether folders asked for during a run wait for, or are in, their own run.
bool sync_queued(long long account_id);
// Asks the account's sync thread to stop at its next wait or chunk and waits
// for it to end, up to `timeout`; true when none runs.
bool stop_sync(long long account_id, std::chrono::milliseconds timeout);
// Asks every sync thread to stop and waits for all to end, up to `timeout`;
// true when none is left.
bool stop_all_syncs(std::chrono::milliseconds timeout);
// Waits until no sync thread runs, up to `timeout`; true when none is left.
bool wait_syncs_idle(std::chrono::milliseconds timeout);

// ---- used by the backfill ----

// Thrown out of a folder sync when its stop was requested (after the
// checkpoint of the last stored chunk).
class SyncStopped : public std::runtime_error {
 public:
  SyncStopped() : std::runtime_error("sync stopped") {}
};

// Selects the folder and returns the UIDs matching a UID SEARCH criteria
// ("ALL", "UID 1:99"), ascending.
std::vector<long long> search_uids(mail::imap::ImapSession& session, const std::string& folder,
                                   const std::string& criteria);

struct FolderSyncOptions {
  bool write_status = true;  // "syncing" with the running count as detail
  std::stop_token stop;
};

// The forward sync of one folder (first sync or new UIDs, then flag
// reconciliation). Progress is added to `result` as it is stored, so what was
// stored before a failure still counts. Throws on IMAP and network errors.
void sync_folder(mail::imap::ImapSession& session, long long account_id, const std::string& folder,
                 FolderSyncResult& result, const FolderSyncOptions& options = {});

}  // namespace velmo::sync
