// The forward sync of one folder: UIDVALIDITY check, first sync (the newest
// page) or new UIDs in checkpointed chunks, then flag reconciliation.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "db/connection.hpp"
#include "mail/imap/client.hpp"
#include "store/account_status.hpp"
#include "store/message_store.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"

namespace velmo::sync {
namespace {

log::Logger _log(long long account_id) { return log::Logger("sync[" + std::to_string(account_id) + "]"); }

// Stores one message of a forward sync and adds it to the result.
void _store(long long account_id, const std::string& folder, const mail::ParsedMessage& m, FolderSyncResult& result) {
  store::StoredMessage s = store::store_message(account_id, folder, m);
  // A sender is counted once per message: a chunk fetched again after an
  // interruption finds its rows present and does not count them twice.
  if (s.inserted && !m.sender_email.empty()) {
    sender_seen_hooks().run(SenderSeen{account_id, m.sender_email, m.sender_name, m.list_mail});
  }
  ++result.new_count;
  result.new_email_ids.push_back(s.id);
  if (result.latest_subject.empty() && !m.subject.empty()) result.latest_subject = m.subject;
}

void _syncing(long long account_id, const FolderSyncOptions& o, int stored) {
  if (o.write_status) store::set_account_status(account_id, store::STATUS_SYNCING, fmt::format("同步中：已收 {} 封", stored));
}

// Updates only last_uid and uidvalidity when the row exists, so the backfill columns that
// _first_sync wrote keep their values through later forward syncs.
void _checkpoint(long long account_id, const std::string& folder, long long last_uid,
                 std::optional<long long> uidvalidity) {
  db::get_conn().run(
      "INSERT INTO sync_state(account_id, folder, last_uid, uidvalidity) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(account_id, folder) DO UPDATE SET last_uid = excluded.last_uid, uidvalidity = excluded.uidvalidity",
      {account_id, folder, last_uid, uidvalidity});
}

// The local copy is of another generation of the folder: drop it.
void _reset_folder(long long account_id, const std::string& folder) {
  // The ids are read before the DELETE, because afterwards nothing here could tell which
  // attachment directories belonged to the folder. The sync_state row is left alone: until
  // _first_sync overwrites it, it holds the old UIDVALIDITY, so an interrupted run finds the
  // mismatch again and starts over.
  std::vector<long long> ids;
  for (const auto& r : db::get_conn().all("SELECT id FROM emails WHERE account_id = ? AND folder = ?",
                                          {account_id, folder})) {
    ids.push_back(r.integer("id"));
  }
  db::get_conn().run("DELETE FROM emails WHERE account_id = ? AND folder = ?", {account_id, folder});
  store::delete_attachment_dirs(account_id, ids);
}

void _first_sync(mail::imap::ImapSession& session, long long account_id, const std::string& folder,
                 std::optional<long long> uidvalidity, FolderSyncResult& result, const FolderSyncOptions& o) {
  std::vector<long long> uids = search_uids(session, folder, "ALL");
  // Sorting through reverse iterators gives descending order, so the window taken from the front
  // holds the highest UIDs, which are the newest messages.
  std::sort(uids.rbegin(), uids.rend());
  // True when the window covers the whole folder, an empty one included; it is stored as
  // backfill_done, so only a folder with more UIDs than the window still has history pending.
  bool complete = uids.size() <= FIRST_SYNC_WINDOW;
  std::vector<long long> window(uids.begin(), uids.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(uids.size(), FIRST_SYNC_WINDOW)));
  // Takes no folder name: it reads from the folder that search_uids selected on this session, so
  // the search has to come first.
  std::vector<mail::ParsedMessage> messages = mail::imap::fetch_uids_parsed(session, window);
  // A range fetch also returns messages that were not asked for.
  std::erase_if(messages, [&](const auto& m) { return std::find(window.begin(), window.end(), m.uid) == window.end(); });
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  // Taken from the messages that arrived, not from the UIDs asked for. If none arrive it stays 0,
  // and sync_folder, which treats last_uid <= 0 as never synced, comes back here next time.
  long long highest = 0;
  for (const auto& m : messages) {
    _store(account_id, folder, m, result);
    highest = std::max(highest, m.uid);
  }
  // Written only after every message is stored: an interruption before this point leaves no new
  // last_uid, and the first sync is repeated rather than continued past mail that was never
  // stored. Unlike _checkpoint it also sets the backfill columns; backfill_uid is null when
  // nothing was fetched.
  db::get_conn().run(
      "INSERT INTO sync_state(account_id, folder, last_uid, uidvalidity, backfill_uid, backfill_done) "
      "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, folder) DO UPDATE SET last_uid = excluded.last_uid,"
      " uidvalidity = excluded.uidvalidity, backfill_uid = excluded.backfill_uid,"
      " backfill_done = excluded.backfill_done",
      {account_id, folder, highest, uidvalidity, highest > 0 ? std::optional<long long>(highest) : std::nullopt,
       complete});
  if (!messages.empty()) _syncing(account_id, o, result.new_count);
}

// The server is authoritative for \Seen, \Flagged, \Answered and $Forwarded
// of the rows we have (another client may have read, starred or answered).
void _reconcile_flags(mail::imap::ImapSession& session, long long account_id, const std::string& folder) {
  auto flags = mail::imap::search_flag_uids(session, folder);
  // Without an answer the rows must stay as they are; treating it as empty sets would mark every
  // message read and clear its star, answered and forwarded marks.
  if (!flags) return;
  db::Connection& c = db::get_conn();
  // Ties a column of emails to its test against the server's answer and to the row ids that have
  // to become 1 (set) or 0 (clear). The name serves both to read the row and to build the UPDATE.
  struct Column {
    const char* name;
    std::function<bool(long long uid)> on_server;
    std::vector<long long> set, clear;
  };
  std::array<Column, 4> columns{{
      {"is_read", [&](long long uid) { return !flags->unread.count(uid); }, {}, {}},
      {"starred", [&](long long uid) { return flags->flagged.count(uid) > 0; }, {}, {}},
      {"answered", [&](long long uid) { return flags->answered.count(uid) > 0; }, {}, {}},
      {"forwarded", [&](long long uid) { return flags->forwarded.count(uid) > 0; }, {}, {}},
  }};
  for (const auto& r : c.all("SELECT id, uid, is_read, starred, answered, forwarded FROM emails "
                             "WHERE account_id = ? AND folder = ?",
                             {account_id, folder})) {
    long long uid = r.integer("uid");
    for (auto& col : columns) {
      bool on = col.on_server(uid);
      // Only differences are collected, so a folder already in step causes no writes. A row with
      // is_read 0 whose UID is not in the unread set goes to is_read's set list; the same row may
      // also land in another column's list.
      if (on != (r.integer(col.name) != 0)) (on ? col.set : col.clear).push_back(r.integer("id"));
    }
  }
  // Splits the ids into statements of at most FLAG_BATCH placeholders, which bounds the parameters
  // of each one. If the batch were 500, 1200 ids would take three statements of 500, 500 and 200;
  // an empty list runs none. The assignment is pasted into the SQL because a column name cannot be
  // bound, so it must come from the fixed table above.
  auto update = [&](const std::string& assignment, const std::vector<long long>& ids) {
    for (size_t i = 0; i < ids.size(); i += FLAG_BATCH) {
      size_t n = std::min(FLAG_BATCH, ids.size() - i);
      std::string sql = "UPDATE emails SET " + assignment + " WHERE id IN (";
      std::vector<db::Param> params;
      for (size_t k = 0; k < n; ++k) {
        sql += k ? ",?" : "?";
        params.emplace_back(ids[i + k]);
      }
      c.run_vec(sql + ")", params);
    }
  };
  size_t changed = 0;
  for (const auto& col : columns) {
    update(std::string(col.name) + " = 1", col.set);
    update(std::string(col.name) + " = 0", col.clear);
    changed += col.set.size() + col.clear.size();
  }
  if (changed) _log(account_id).info("{}: flags of {} messages taken from the server", folder, changed);
}

}  // namespace

Json FolderSyncResult::to_json() const {
  // The error key is present even on success, as JSON null, so a reader need not test for a
  // missing key.
  return Json{{"folder", folder},
              {"new_count", new_count},
              {"latest_subject", latest_subject},
              {"new_email_ids", new_email_ids},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

// Returns the matching UIDs ascending and without duplicates, gathered from however many SEARCH
// responses the command produced. As a side effect the folder stays selected on the session, which
// _first_sync relies on for its fetch.
std::vector<long long> search_uids(mail::imap::ImapSession& session, const std::string& folder,
                                   const std::string& criteria) {
  session.select(folder);
  mail::imap::CommandResult r = session.run(mail::imap::cmd_uid_search(criteria));
  std::vector<long long> out;
  for (const auto& resp : r.untagged) {
    if (const auto* s = std::get_if<mail::imap::SearchResponse>(&resp)) {
      for (uint64_t n : s->numbers) out.push_back(static_cast<long long>(n));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Fills the caller's result in place instead of returning one, so what was stored before an
// exception is still recorded there when it propagates.
void sync_folder(mail::imap::ImapSession& session, long long account_id, const std::string& folder,
                 FolderSyncResult& result, const FolderSyncOptions& o) {
  result.folder = folder;
  auto state = db::get_conn().one("SELECT last_uid, uidvalidity FROM sync_state WHERE account_id = ? AND folder = ?",
                                  {account_id, folder});
  long long last_uid = state ? state->integer("last_uid") : 0;
  std::optional<long long> stored = state ? state->opt_integer("uidvalidity") : std::nullopt;
  // An unanswered STATUS counts as unchanged.
  std::optional<long long> current = mail::imap::get_uidvalidity(session, folder);
  // UIDs only identify messages within one UIDVALIDITY. After a change from 100 to 200, say, an
  // old last_uid would skip or mix up mail, hence the drop and the restart from 0. With either
  // value unknown there is nothing to compare, and the copy is kept.
  if (stored && current && *stored != *current) {
    _log(account_id).warning("{}: UIDVALIDITY {} -> {}, local copy dropped", folder, *stored, *current);
    _reset_folder(account_id, folder);
    last_uid = 0;
  }
  // Falls back to the stored value so that an unanswered STATUS does not write null over it, which
  // would hide a later change of generation.
  std::optional<long long> uidvalidity = current ? current : stored;
  if (last_uid <= 0) {
    // Flags are not reconciled on a first sync: every row was just fetched.
    _first_sync(session, account_id, folder, uidvalidity, result, o);
    return;
  }

  mail::imap::NewMailOptions chunking;
  chunking.pause = sync_tuning().chunk_pause;
  chunking.stop = o.stop;
  auto chunks = mail::imap::iter_new_mail(session, folder, last_uid, chunking);
  long long highest = last_uid;
  int stored_here = 0;
  while (auto chunk = chunks.next()) {
    if (chunk->empty()) continue;
    for (const auto& m : *chunk) {
      _store(account_id, folder, m, result);
      // The maximum makes the order within a chunk irrelevant: from last_uid 40, UIDs 41, 43, 42
      // give 43. It can never fall below the starting last_uid.
      highest = std::max(highest, m.uid);
      ++stored_here;
    }
    // Has to follow the storing of the whole chunk. Saved earlier, an interruption would leave
    // last_uid beyond messages that were never stored; this way at worst one chunk is fetched
    // again.
    _checkpoint(account_id, folder, highest, uidvalidity);
    _syncing(account_id, o, stored_here);
  }
  // Also reached when no chunk held mail, so a UIDVALIDITY learned in this run is recorded even if
  // last_uid did not move.
  _checkpoint(account_id, folder, highest, uidvalidity);
  // Tells a stopped run from a finished one. It comes after the checkpoint, so the progress made
  // is kept, and outside the try below, which would otherwise log the stop as a flag failure.
  if (o.stop.stop_requested()) throw SyncStopped();
  // New mail is already stored and checkpointed here, so a failure over flags is only logged and
  // does not fail the folder; the next forward sync compares them again.
  try {
    _reconcile_flags(session, account_id, folder);
  } catch (const std::exception& e) {
    _log(account_id).warning("{}: flag reconciliation failed: {}", folder, e.what());
  }
}

FolderSyncResult resync_folder_with_mb(mail::imap::ImapSession& conn, long long account_id, const std::string& folder) {
  FolderSyncResult result;
  result.folder = folder;
  try {
    FolderSyncOptions o;
    // A resync after moving mail is no account sync: the status stays as it is.
    o.write_status = false;
    sync_folder(conn, account_id, folder, result, o);
    return result;
  } catch (const std::exception& e) {
    _log(account_id).warning("{}: resync failed: {}", folder, e.what());
    // A fresh result replaces the partly filled one, so the caller sees no counts or ids from the
    // failed run, although chunks already stored and checkpointed remain in the database.
    FolderSyncResult empty;
    empty.folder = folder;
    return empty;
  }
}

}  // namespace velmo::sync
