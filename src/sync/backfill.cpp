// The history backfill thread, its cycles and its folder passes.
#include "sync/backfill.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/errors.hpp"
#include "store/account_status.hpp"
#include "store/folder_cache.hpp"
#include "store/message_store.hpp"
#include "sync/running_set.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::sync {
namespace {

RunningSet& _running() {
  static RunningSet set;
  return set;
}

log::Logger _log(long long account_id) { return log::Logger("backfill[" + std::to_string(account_id) + "]"); }

void _set_checkpoint(long long account_id, const std::string& folder, std::optional<long long> uid, bool done) {
  db::get_conn().run("UPDATE sync_state SET backfill_uid = ?, backfill_done = ? WHERE account_id = ? AND folder = ?",
                     {uid, done, account_id, folder});
}

// A listed folder that cannot hold messages (RFC 3501 \Noselect, RFC 5258
// \NonExistent): a provider's parent of its system folders, for one.
bool _selectable(const mail::imap::Folder& f) {
  for (const auto& flag : f.flags) {
    std::string lower = text::lower_ascii(flag);
    if (lower == "\\noselect" || lower == "\\nonexistent") return false;
  }
  return true;
}

// Pending folders in visiting order: INBOX first, then by name (code points).
std::vector<std::string> _pending(long long account_id, const BackfillState& state) {
  std::vector<std::string> out;
  for (const auto& r :
       db::get_conn().all("SELECT folder FROM sync_state WHERE account_id = ? AND backfill_done = 0", {account_id})) {
    std::string name = r.text("folder");
    if (!state.refused.count(name)) out.push_back(std::move(name));
  }
  auto inbox_first = [](const std::string& a, const std::string& b) {
    bool ia = text::lower_ascii(a) == "inbox", ib = text::lower_ascii(b) == "inbox";
    if (ia != ib) return ia;
    return a < b;  // UTF-8 byte order is code-point order
  };
  std::sort(out.begin(), out.end(), inbox_first);
  return out;
}

// Writes the listing into the cache and gives every folder that can hold mail a
// backfill row; "all mail" duplicates INBOX and is left out.
void _enumerate(mail::imap::ImapSession& session, long long account_id) {
  std::vector<mail::imap::Folder> listing = mail::imap::list_folders(session);
  if (listing.empty()) return;
  store::upsert_listing(account_id, listing);
  db::tx([&](db::Connection& c) {
    for (const auto& f : listing) {
      if (!_selectable(f)) {
        // Nothing to fetch there, ever: settle it instead of retrying it forever.
        c.run("UPDATE sync_state SET backfill_done = 1 WHERE account_id = ? AND folder = ? AND backfill_done = 0",
              {account_id, f.name});
        continue;
      }
      if (store::detect_special_use(f.name, f.flags) == std::optional<std::string>("all")) continue;
      c.run("INSERT OR IGNORE INTO sync_state(account_id, folder, last_uid, backfill_done) VALUES(?, ?, 0, 0)",
            {account_id, f.name});
    }
  });
}

}  // namespace

PassResult backfill_folder_pass(mail::imap::ImapSession& session, long long account_id, const std::string& folder,
                                std::stop_token stop) {
  auto read_row = [&] {
    return db::get_conn().one(
        "SELECT last_uid, backfill_uid, backfill_done FROM sync_state WHERE account_id = ? AND folder = ?",
        {account_id, folder});
  };
  auto row = read_row();
  if (!row || row->integer("backfill_done")) return PassResult::done;

  // New mail first; a folder never synced gets its newest page and checkpoint
  // here. New INBOX mail is left to the account sync, which notifies it and
  // hands it to the new-mail handlers; taken here it would pass unannounced.
  if (text::lower_ascii(folder) != "inbox" || row->integer("last_uid") <= 0) {
    FolderSyncResult ignored;
    FolderSyncOptions forward;
    forward.stop = stop;
    sync_folder(session, account_id, folder, ignored, forward);
  }
  row = read_row();
  if (!row || row->integer("backfill_done")) return PassResult::done;

  std::optional<long long> upper = row->opt_integer("backfill_uid");
  if (!upper) {
    upper = row->integer("last_uid");
    if (*upper > 1) _set_checkpoint(account_id, folder, upper, false);
  }
  if (*upper <= 1) {
    _set_checkpoint(account_id, folder, upper, true);
    return PassResult::done;
  }

  std::vector<long long> uids = search_uids(session, folder, "UID 1:" + std::to_string(*upper - 1));
  std::erase_if(uids, [&](long long u) { return u >= *upper; });
  std::sort(uids.rbegin(), uids.rend());
  if (uids.empty()) {
    _set_checkpoint(account_id, folder, upper, true);
    return PassResult::done;
  }

  SyncTuning tuning = sync_tuning();
  size_t total = uids.size();
  size_t take = std::min(total, BACKFILL_PAGE * BACKFILL_PAGES_PER_FOLDER_PASS);
  size_t pages_done = 0;
  for (size_t start = 0; start < take; start += BACKFILL_PAGE) {
    if (stop.stop_requested()) throw SyncStopped();
    std::vector<long long> page(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                uids.begin() + static_cast<std::ptrdiff_t>(std::min(take, start + BACKFILL_PAGE)));
    std::vector<mail::ParsedMessage> messages = mail::imap::fetch_uids_parsed(session, page);
    for (const auto& m : messages) {
      if (m.uid < page.back() || m.uid > page.front()) continue;  // a range fetch may bring neighbours
      // Older mail names senders too; counted once, when its row is new.
      const store::StoredMessage s = store::store_message(account_id, folder, m);
      if (s.inserted && !m.sender_email.empty()) {
        sender_seen_hooks().run(SenderSeen{account_id, m.sender_email, m.sender_name, m.list_mail});
      }
    }
    _set_checkpoint(account_id, folder, page.back(), false);
    ++pages_done;
    size_t left = total > pages_done * BACKFILL_PAGE ? total - pages_done * BACKFILL_PAGE : 0;
    store::set_account_status(account_id, store::STATUS_SYNCING, fmt::format("回补 {}：剩 {} 封", folder, left));
    pause_for(tuning.backfill_page_pause, stop);
  }
  if (total <= take) {
    _set_checkpoint(account_id, folder, uids.back(), true);
    return PassResult::done;
  }
  return PassResult::progress;
}

bool backfill_cycle(mail::imap::ImapSession& session, long long account_id, BackfillState& state,
                    std::stop_token stop) {
  _enumerate(session, account_id);
  SyncTuning tuning = sync_tuning();
  bool progressed = false;
  for (const std::string& folder : _pending(account_id, state)) {
    if (stop.stop_requested()) throw SyncStopped();
    try {
      if (backfill_folder_pass(session, account_id, folder, stop) == PassResult::progress) progressed = true;
    } catch (const mail::imap::ImapAuthError&) {
      throw;
    } catch (const mail::imap::ImapCommandError& e) {
      // The server refused this folder (a SELECT answered NO, say) but the
      // session is fine: the other folders go on, this one waits for the
      // thread's next start.
      if (session.broken()) throw;
      _log(account_id).warning("{}: server refused the folder ({}); skipped", folder, e.what());
      state.refused.insert(folder);
    }
    if (!pause_for(tuning.backfill_folder_pause, stop)) throw SyncStopped();
  }
  return progressed;
}

namespace {

// A stopped backfill (the process ends, the account was changed or deleted)
// puts back the status its pages replaced with "syncing": nothing runs any more.
void _settle_after_stop(long long account_id, const std::optional<db::Row>& before) {
  std::string status = store::STATUS_OK;
  std::optional<std::string> detail;
  if (before && before->text("status") != store::STATUS_SYNCING) {
    status = before->text("status");
    detail = before->opt_text("status_detail");
  }
  store::restore_status_after_stop(account_id, status, detail);
  _log(account_id).info("backfill stopped");
}

// The cycles, until no folder is pending, the account is gone, a login is
// rejected or the stop is asked for.
void _cycles(long long account_id, const mail::AccountHandle& handle, std::stop_token stop) {
  BackfillState state;
  while (!stop.stop_requested()) {
    if (!db::get_conn().scalar("SELECT 1 FROM accounts WHERE id = ?", {account_id})) return;
    if (_pending(account_id, state).empty()) {
      // The status of the last page would otherwise read "syncing" until the
      // next forward sync.
      db::get_conn().run("UPDATE accounts SET status = ?, status_detail = NULL WHERE id = ? AND status = ?",
                         {store::STATUS_OK, account_id, store::STATUS_SYNCING});
      _log(account_id).info("history complete");
      return;
    }
    bool progressed = false;
    try {
      SyncTuning tuning = sync_tuning();
      mail::imap::ImapOptions options;
      if (tuning.imap_options) tuning.imap_options(options);
      auto session = mail::open_imap(handle, options);
      progressed = backfill_cycle(*session, account_id, state, stop);
    } catch (const SyncStopped&) {
      return;
    } catch (const mail::imap::ImapAuthError& e) {
      // After a stop the session may belong to a mailbox the account no longer
      // has: no verdict on its login.
      if (stop.stop_requested()) return;
      _log(account_id).warning("login rejected: {}", e.what());
      store::set_account_status(account_id, store::STATUS_AUTH_ERROR, std::string("IMAP 登录被拒绝，授权码可能已过期"));
      return;
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;
      _log(account_id).warning("cycle ended: {}", e.what());
    }
    if (!progressed && !_pending(account_id, state).empty() && !pause_for(sync_tuning().backfill_idle_wait, stop)) {
      return;
    }
  }
}

}  // namespace

void run_backfill(long long account_id, std::stop_token stop) {
  std::optional<mail::AccountHandle> handle;
  try {
    handle = mail::load_account(account_id);
  } catch (const std::exception& e) {
    _log(account_id).warning("backfill not started: {}", e.what());
    return;
  }
  auto before = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {account_id});
  _cycles(account_id, *handle, stop);
  if (stop.stop_requested()) _settle_after_stop(account_id, before);
}

void maybe_start_backfill(long long account_id) {
  auto pending = db::get_conn().scalar(
      "SELECT COUNT(*) FROM sync_state WHERE account_id = ? AND backfill_done = 0", {account_id});
  if (!pending || *pending == 0) return;
  std::stop_token token;
  auto added = _running().try_add(account_id, [&] { return mail::has_credentials(account_id); }, token);
  if (added != RunningSet::Add::added) return;
  _running().launch(account_id, "backfill-" + std::to_string(account_id),
                    [account_id, token] { run_backfill(account_id, token); });
}

bool backfill_running(long long account_id) { return _running().contains(account_id); }
bool stop_all_backfills(std::chrono::milliseconds timeout) { return _running().stop_all(timeout); }
bool wait_backfills_idle(std::chrono::milliseconds timeout) { return _running().wait_idle(timeout); }
bool stop_backfill(long long account_id, std::chrono::milliseconds timeout) {
  return _running().stop(account_id, timeout);
}

}  // namespace velmo::sync
