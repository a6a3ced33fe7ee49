// A set of account ids whose background thread is running, with a stop request
// per thread: the running-sync set and the running-backfill set each own one.
// Threads are detached; they remove themselves when they end, and shutdown
// (or a test) asks them to stop and waits for the set to empty.
//
// Thread-safe; each instance has its own mutex.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace velmo::sync {

class RunningSet {
 public:
  enum class Add { added, running, refused };

  // In one step under the lock: `running` when the id is in the set; else
  // `refused` when `admit` returns false; else adds it and gives its token.
  Add try_add(long long id, const std::function<bool()>& admit, std::stop_token& token);
  void remove(long long id);
  bool contains(long long id) const;
  // Asks the id's thread to stop and waits for it to end; true when it has.
  bool stop(long long id, std::chrono::milliseconds timeout);
  // Asks every thread to stop, then waits; true when the set emptied in time.
  bool stop_all(std::chrono::milliseconds timeout);
  bool wait_idle(std::chrono::milliseconds timeout);

  // Runs `body` on a detached thread named `name` for an id that try_add has
  // just added: exceptions are logged, and when it ends, however it ends, the
  // thread's database connection is closed and the id removed.
  void launch(long long id, std::string name, std::function<void()> body);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<long long, std::stop_source> running_;
};

}  // namespace velmo::sync
