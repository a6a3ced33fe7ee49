// Running sets of background threads.
#include "sync/running_set.hpp"

#include <pthread.h>

#include <thread>

#include "db/connection.hpp"
#include "util/log.hpp"

namespace velmo::sync {
namespace {

// As ps and debuggers show the thread (cut to the 15 bytes Linux keeps).
void _name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// `admit` runs with the mutex held, so no other thread can add the id between check and insert; it
// must not call back into this set, as the mutex is not recursive.
RunningSet::Add RunningSet::try_add(long long id, const std::function<bool()>& admit, std::stop_token& token) {
  std::lock_guard lock(mutex_);
  if (running_.count(id)) return Add::running;
  if (admit && !admit()) return Add::refused;
  // Inserts a fresh stop source; the token shares its stop state and stays usable after the entry
  // is erased.
  token = running_[id].get_token();
  return Add::added;
}

void RunningSet::remove(long long id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  // Wakes all, since one waiter may want a single id gone and another an empty set.
  idle_.notify_all();
}

bool RunningSet::contains(long long id) const {
  std::lock_guard lock(mutex_);
  return running_.count(id) > 0;
}

bool RunningSet::stop(long long id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (auto it = running_.find(id); it != running_.end()) it->second.request_stop();
  // An absent id gives true at once; otherwise waiting releases the mutex so remove() can erase
  // it.
  return idle_.wait_for(lock, timeout, [&] { return !running_.count(id); });
}

bool RunningSet::stop_all(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, source] : running_) source.request_stop();
  }
  return wait_idle(timeout);
}

bool RunningSet::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

void RunningSet::launch(long long id, std::string name, std::function<void()> body) {
  try {
    std::thread([this, id, name, body = std::move(body)] {
      _name_this_thread(name);
      try {
        body();
      } catch (const std::exception& e) {
        log::Logger(name).error("thread failed: {}", e.what());
      } catch (...) {
        log::Logger(name).error("thread failed");
      }
      // Must precede remove(), which lets waiters go on as if the thread had ended.
      db::close_thread_conn();
      remove(id);
    }).detach();
  } catch (...) {
    // Without a thread nothing else would erase the id, and try_add would keep answering
    // `running`.
    remove(id);
    throw;
  }
}


}  // namespace velmo::sync
