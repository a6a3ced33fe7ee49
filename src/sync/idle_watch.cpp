// The IDLE watchers: one thread per account, reconnecting with back-off.
#include "sync/idle_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/errors.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_tuning.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::sync {
namespace {

log::Logger _log(long long account_id) { return log::Logger("idle[" + std::to_string(account_id) + "]", log::Level::info); }

struct Watcher {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct Watchers {
  std::mutex mutex;
  std::map<long long, Watcher> by_account;
  std::function<void(mail::imap::ImapOptions&)> adjust;
  // Set by stop_idle_watchers (shutdown), cleared by ensure_idle_watchers: a
  // sync that ends after the watchers were stopped starts none again.
  bool closed = false;
};

Watchers& _watchers() {
  static Watchers w;
  return w;
}

// Starts the INBOX sync; true when one was already running (the change may
// have arrived after it looked, so it is asked again once it ends).
bool _start_inbox_sync(long long account_id) {
  const Json r = start_sync(account_id, {"INBOX"});
  return !r.value("started", false) && r.value("reason", "") == "syncing";
}

// Whether the server's INBOX may hold mail that no sync has stored: its UIDs
// went past the highest one synced, or nothing to compare with.
bool _inbox_behind(long long account_id, const mail::imap::SelectInfo& info) {
  if (!info.uidnext || !info.uidvalidity) return true;
  auto row = db::get_conn().one(
      "SELECT last_uid, uidvalidity FROM sync_state WHERE account_id = ? AND folder = 'INBOX'", {account_id});
  if (!row || row->is_null("uidvalidity")) return true;
  return static_cast<uint64_t>(row->integer("uidvalidity")) != *info.uidvalidity ||
         static_cast<uint64_t>(row->integer("last_uid")) + 1 < *info.uidnext;
}

// One session: connect, select, idle until failure or stop. False when the
// server offers no IDLE (the watcher then ends).
bool _watch_session(long long account_id, const mail::AccountHandle& handle, std::stop_token stop,
                    std::chrono::seconds& backoff) {
  mail::imap::ImapOptions options;
  {
    std::lock_guard lock(_watchers().mutex);
    if (_watchers().adjust) _watchers().adjust(options);
  }
  auto session = mail::open_imap(handle, options);
  if (!session->has_capability("IDLE")) {
    _log(account_id).info("服务器不支持 IDLE，新邮件靠定时轮询");
    return false;
  }
  const mail::imap::SelectInfo inbox = session->select("INBOX");
  backoff = IDLE_BACKOFF_MIN;
  // Whatever arrived while no watcher was connected (start-up, a reconnect)
  // is fetched now rather than at the next poll; a watcher started by the
  // sync that just stored everything has nothing to fetch.
  bool pending = _inbox_behind(account_id, inbox) && _start_inbox_sync(account_id);
  while (!stop.stop_requested()) {
    const auto outcome = session->idle(IDLE_REISSUE, [&] {
      return stop.stop_requested() || (pending && !sync_running(account_id));
    });
    if (stop.stop_requested()) break;
    if (outcome == mail::imap::ImapSession::IdleOutcome::changed || pending) pending = _start_inbox_sync(account_id);
  }
  return true;
}

void _run(long long account_id, std::stop_token stop) {
  auto backoff = IDLE_BACKOFF_MIN;
  while (!stop.stop_requested()) {
    try {
      const mail::AccountHandle handle = mail::load_account(account_id);
      if (!_watch_session(account_id, handle, stop, backoff)) return;
      continue;
    } catch (const mail::imap::ImapAuthError& e) {
      // Retrying a refused login only risks a lock-out; the sync reports it
      // and the tick starts a watcher again once a sync has logged in.
      _log(account_id).warning("IDLE 登录被拒绝，停止监听: {}", text::to_valid_utf8(e.what()));
      return;
    } catch (const mail::MailError& e) {
      // Gone or without credentials: the tick starts a new watcher once the
      // account can log in again.
      _log(account_id).info("IDLE 结束: {}", e.what());
      return;
    } catch (const std::exception& e) {
      _log(account_id).warning("IDLE 连接中断，{} 秒后重连: {}", backoff.count(), text::to_valid_utf8(e.what()));
    }
    if (!pause_for(std::chrono::duration_cast<Millis>(backoff), stop)) return;
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(IDLE_BACKOFF_MAX));
  }
}

void _start(long long account_id, Watcher& w) {
  auto finished = w.finished;
  w.thread = std::jthread([account_id, finished](std::stop_token stop) {
    pthread_setname_np(pthread_self(), ("idle-" + std::to_string(account_id)).substr(0, 15).c_str());
    try {
      _run(account_id, stop);
    } catch (const std::exception& e) {
      _log(account_id).error("IDLE 线程异常结束: {}", e.what());
    }
    db::close_thread_conn();
    finished->store(true);
  });
}

// Stops and forgets a watcher; joins it when it ends within `timeout`, else
// leaves it to finish on its own (its state is shared, not borrowed).
bool _retire(Watcher& w, std::chrono::milliseconds timeout) {
  w.thread.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!w.finished->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (w.finished->load()) {
    if (w.thread.joinable()) w.thread.join();
    return true;
  }
  w.thread.detach();
  return false;
}

}  // namespace

std::vector<long long> ensure_idle_watchers() {
  std::vector<long long> accounts;
  std::set<long long> refused;
  for (const auto& row : db::get_conn().all("SELECT id, status FROM accounts ORDER BY id")) {
    accounts.push_back(row.integer("id"));
    if (row.text("status") == "auth_error") refused.insert(row.integer("id"));
  }
  std::vector<long long> watched;
  auto& ws = _watchers();
  std::lock_guard lock(ws.mutex);
  ws.closed = false;
  for (auto it = ws.by_account.begin(); it != ws.by_account.end();) {
    const bool gone = !std::binary_search(accounts.begin(), accounts.end(), it->first);
    if (gone || it->second.finished->load()) {
      _retire(it->second, gone ? std::chrono::milliseconds(0) : std::chrono::seconds(1));
      it = ws.by_account.erase(it);
    } else {
      ++it;
    }
  }
  for (long long id : accounts) {
    if (!ws.by_account.count(id)) {
      if (refused.count(id) || !mail::has_credentials(id)) continue;
      _start(id, ws.by_account[id]);
    }
    watched.push_back(id);
  }
  return watched;
}

void start_idle_watcher(long long account_id) {
  auto& ws = _watchers();
  std::lock_guard lock(ws.mutex);
  if (ws.closed || ws.by_account.count(account_id) || !mail::has_credentials(account_id)) return;
  _start(account_id, ws.by_account[account_id]);
}

bool idle_watching(long long account_id) {
  std::lock_guard lock(_watchers().mutex);
  auto it = _watchers().by_account.find(account_id);
  return it != _watchers().by_account.end() && !it->second.finished->load();
}

void stop_idle_watcher(long long account_id) {
  Watcher w;
  {
    std::lock_guard lock(_watchers().mutex);
    auto it = _watchers().by_account.find(account_id);
    if (it == _watchers().by_account.end()) return;
    w = std::move(it->second);
    _watchers().by_account.erase(it);
  }
  _retire(w, std::chrono::seconds(5));
}

bool stop_idle_watchers(std::chrono::milliseconds timeout) {
  std::map<long long, Watcher> all;
  {
    std::lock_guard lock(_watchers().mutex);
    all.swap(_watchers().by_account);
    _watchers().closed = true;
  }
  for (auto& [id, w] : all) w.thread.request_stop();
  bool ok = true;
  for (auto& [id, w] : all) ok = _retire(w, timeout) && ok;
  return ok;
}

void set_idle_imap_options(std::function<void(mail::imap::ImapOptions&)> adjust) {
  std::lock_guard lock(_watchers().mutex);
  _watchers().adjust = std::move(adjust);
}

}  // namespace velmo::sync
