// Account syncs: the running set, the background thread, the attempts with
// their waits, and what follows a successful sync.
#include "sync/sync_engine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "notify/notifications.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/errors.hpp"
#include "store/account_status.hpp"
#include "sync/backfill.hpp"
#include "sync/idle_watch.hpp"
#include "sync/running_set.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::sync {
namespace {

RunningSet& _running() {
  static RunningSet set;
  return set;
}

// Folders asked for while the account's sync thread ran (a folder the user
// opened while the IDLE watcher's sync was busy): that thread syncs them once
// its own run has ended, so they are not left for the next poll. An account
// counts as having queued folders until that later run has ended too. Once a
// thread has found its queue empty it closes it; a request in the moment
// before the thread is gone is answered as before ("syncing", not queued).
class QueuedFolders {
 public:
  void open(long long id) {
    std::lock_guard lock(mutex_);
    closed_.erase(id);
  }
  bool add(long long id, const std::vector<std::string>& folders) {
    std::lock_guard lock(mutex_);
    if (closed_.count(id)) return false;
    auto& q = queued_[id];
    for (const auto& f : folders) {
      if (std::find(q.begin(), q.end(), f) == q.end()) q.push_back(f);
    }
    return true;
  }
  // The folders to sync next; empty (and the queue closed) when there are none.
  std::vector<std::string> take(long long id) {
    std::lock_guard lock(mutex_);
    auto it = queued_.find(id);
    if (it == queued_.end() || it->second.empty()) {
      queued_.erase(id);
      draining_.erase(id);
      closed_.insert(id);
      return {};
    }
    std::vector<std::string> out = std::move(it->second);
    queued_.erase(it);
    draining_.insert(id);
    return out;
  }
  bool pending(long long id) const {
    std::lock_guard lock(mutex_);
    return queued_.count(id) > 0 || draining_.count(id) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<long long, std::vector<std::string>> queued_;
  std::set<long long> draining_;
  std::set<long long> closed_;
};

QueuedFolders& _queued() {
  static QueuedFolders queued;
  return queued;
}

log::Logger _log(long long account_id) { return log::Logger("sync[" + std::to_string(account_id) + "]"); }

bool _is_inbox(const std::string& folder) { return text::lower_ascii(folder) == "inbox"; }

Json _results_json(const std::vector<FolderSyncResult>& results) {
  Json list = Json::array();
  for (const auto& r : results) list.push_back(r.to_json());
  return list;
}

Json _answer(bool ok, const std::vector<FolderSyncResult>& results, const std::optional<std::string>& error) {
  return Json{{"ok", ok}, {"folders", _results_json(results)}, {"error", error ? Json(*error) : Json(nullptr)}};
}

// A folder synced in more than one attempt may have found rows of an earlier
// attempt present again; each message counts once.
void _dedupe(FolderSyncResult& r) {
  std::unordered_set<long long> seen;
  std::erase_if(r.new_email_ids, [&](long long id) { return !seen.insert(id).second; });
  r.new_count = static_cast<int>(r.new_email_ids.size());
}

// A failure once a stop was asked for (the process ends, the account was
// changed or deleted) is the stop cutting the work short, or at least says
// nothing about the account any more: no error status, no notification.
bool _stopped_by_request(long long account_id, const std::stop_token& stop, size_t attempt, const std::exception& e) {
  if (!stop.stop_requested()) return false;
  _log(account_id).info("attempt {} ended after the stop: {}", attempt + 1, text::to_valid_utf8(e.what()));
  return true;
}

void _after_success(const mail::AccountHandle& handle, const std::vector<FolderSyncResult>& results) {
  long long id = handle.id();
  store::set_account_status(id, store::STATUS_OK);
  db::get_conn().run("UPDATE accounts SET last_sync_at = ?, status_detail = NULL WHERE id = ?",
                     {timeutil::format_iso_utc(std::chrono::time_point_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now())),
                      id});

  int inbox_new = 0;
  const FolderSyncResult* first_inbox = nullptr;
  std::vector<long long> inbox_ids;
  for (const auto& r : results) {
    if (!_is_inbox(r.folder)) continue;
    if (!first_inbox) first_inbox = &r;
    inbox_new += r.new_count;
    inbox_ids.insert(inbox_ids.end(), r.new_email_ids.begin(), r.new_email_ids.end());
  }
  if (inbox_new > 0) {
    // The reference names an e-mail: the orphan clean-up reads it as one. Without
    // an e-mail id it stays empty rather than naming the account, which the
    // clean-up would take for an e-mail id.
    std::optional<std::string> ref;
    if (!first_inbox->new_email_ids.empty()) ref = std::to_string(first_inbox->new_email_ids.front());
    notify::add_notification(notify::NOTIFY_NEW_MAIL,
                              fmt::format("{}：{} 封新邮件", handle.cfg.email, inbox_new),
                              first_inbox->latest_subject, ref);
  }
  if (!inbox_ids.empty()) new_mail_hooks().run(NewMail{id, handle.cfg.email, inbox_ids});
  const SyncTuning tuning = sync_tuning();
  if (tuning.start_backfill) maybe_start_backfill(id);
  if (tuning.start_idle_watcher) start_idle_watcher(id);
}

}  // namespace

Json sync_account(long long account_id, std::vector<std::string> folders) {
  return sync_account(account_id, std::move(folders), std::stop_token());
}

Json sync_account(long long account_id, std::vector<std::string> folders, std::stop_token stop) {
  std::optional<mail::AccountHandle> loaded;
  try {
    loaded = mail::load_account(account_id);
  } catch (const mail::MailError& e) {
    _log(account_id).warning("sync not started: {}", e.what());
    return _answer(false, {}, e.message());
  }
  const mail::AccountHandle& handle = *loaded;
  auto before = db::get_conn().one("SELECT status, status_detail FROM accounts WHERE id = ?", {account_id});
  SyncTuning tuning = sync_tuning();
  std::vector<FolderSyncResult> results(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) results[i].folder = folders[i];

  std::string last_error;
  bool stopped = false;
  bool done = false;
  std::vector<bool> refused(folders.size(), false);
  for (size_t attempt = 0; attempt <= tuning.retry_waits.size() && !done && !stopped; ++attempt) {
    if (attempt > 0 && !pause_for(tuning.retry_waits[attempt - 1], stop)) {
      stopped = true;
      break;
    }
    try {
      mail::imap::ImapOptions options;
      if (tuning.imap_options) tuning.imap_options(options);
      auto session = mail::open_imap(handle, options);
      for (size_t i = 0; i < folders.size(); ++i) {
        if (refused[i]) continue;
        FolderSyncOptions o;
        o.stop = stop;
        try {
          sync_folder(*session, account_id, folders[i], results[i], o);
        } catch (const mail::imap::ImapCommandError& e) {
          // A folder the server will not open (\Noselect, deleted elsewhere)
          // says nothing about the account; the session stays usable.
          if (e.command() != "SELECT") throw;
          refused[i] = true;
          results[i].error = "服务器拒绝打开该文件夹：" + text::to_valid_utf8(e.what());
          _log(account_id).warning("{}: SELECT refused: {}", folders[i], text::to_valid_utf8(e.what()));
        }
      }
      done = true;
    } catch (const SyncStopped&) {
      stopped = true;
    } catch (const mail::imap::ImapAuthError& e) {
      if (_stopped_by_request(account_id, stop, attempt, e)) {
        stopped = true;
        continue;
      }
      std::string detail = "IMAP 登录被拒绝，授权码可能已过期或被修改";
      _log(account_id).warning("login rejected: {}", e.what());
      store::set_account_status(account_id, store::STATUS_AUTH_ERROR, detail);
      for (auto& r : results) _dedupe(r);
      return _answer(false, results, detail);
    } catch (const std::exception& e) {
      if (_stopped_by_request(account_id, stop, attempt, e)) {
        stopped = true;
        continue;
      }
      last_error = text::to_valid_utf8(e.what());
      _log(account_id).warning("attempt {} failed: {}", attempt + 1, last_error);
    }
  }
  for (auto& r : results) _dedupe(r);

  if (stopped) {
    // Stopped (the process ends, or the account was changed or deleted): the
    // status goes back to what this run found, so it does not read "syncing"
    // with nothing running.
    if (before) store::restore_status_after_stop(account_id, before->text("status"), before->opt_text("status_detail"));
    _log(account_id).info("sync stopped");
    return _answer(false, results, std::string("同步已停止"));
  }
  if (!done) {
    if (last_error.empty()) last_error = "unknown error";
    store::set_account_status(account_id, store::STATUS_CONNECTION_ERROR, text::utf8_prefix(last_error, STATUS_DETAIL_MAX));
    return _answer(false, results, last_error);
  }
  size_t refused_count = static_cast<size_t>(std::count(refused.begin(), refused.end(), true));
  if (refused_count == folders.size() && !folders.empty()) {
    // Only refused folders: nothing was learnt about the account.
    if (before) store::restore_status_after_stop(account_id, before->text("status"), before->opt_text("status_detail"));
    return _answer(false, results, results.front().error);
  }
  _after_success(handle, results);
  if (refused_count > 0) return _answer(false, results, std::string("部分文件夹无法打开"));
  return _answer(true, results, std::nullopt);
}

Json start_sync(long long account_id, std::vector<std::string> folders) {
  std::stop_token token;
  auto added = _running().try_add(
      account_id,
      [&] {
        if (mail::has_credentials(account_id)) return true;
        auto row = db::get_conn().one("SELECT auth_type FROM accounts WHERE id = ?", {account_id});
        if (row && row->text("auth_type") == "oauth2") {
          store::set_account_status(account_id, store::STATUS_AUTH_ERROR, std::string("OAuth 授权丢失，请到 设置-邮箱账号 重新授权"),
                             std::string("OAuth 授权丢失"));
        }
        return false;
      },
      token);
  if (added == RunningSet::Add::running) {
    const bool queued = _queued().add(account_id, folders);
    return Json{{"started", false}, {"reason", "syncing"}, {"queued", queued}};
  }
  if (added == RunningSet::Add::refused) return Json{{"started", false}, {"reason", "no_credentials"}};
  _queued().open(account_id);
  _running().launch(account_id, "sync-" + std::to_string(account_id),
                    [account_id, folders = std::move(folders), token] {
                      sync_account(account_id, folders, token);
                      for (auto more = _queued().take(account_id); !more.empty(); more = _queued().take(account_id)) {
                        if (token.stop_requested()) continue;  // drained unsynced: the thread is asked to end
                        sync_account(account_id, more, token);
                      }
                    });
  return Json{{"started", true}};
}

bool sync_running(long long account_id) { return _running().contains(account_id); }
bool sync_queued(long long account_id) { return _queued().pending(account_id); }
bool stop_sync(long long account_id, std::chrono::milliseconds timeout) {
  return _running().stop(account_id, timeout);
}
bool stop_all_syncs(std::chrono::milliseconds timeout) { return _running().stop_all(timeout); }
bool wait_syncs_idle(std::chrono::milliseconds timeout) { return _running().wait_idle(timeout); }

}  // namespace velmo::sync
