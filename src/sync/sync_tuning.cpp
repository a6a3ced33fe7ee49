// The sync waits and the interruptible sleep.
#include "sync/sync_tuning.hpp"

#include <condition_variable>
#include <mutex>

namespace velmo::sync {
namespace {

std::mutex& _mutex() {
  static std::mutex m;
  return m;
}

SyncTuning& _tuning() {
  static SyncTuning t;
  return t;
}

}  // namespace

SyncTuning sync_tuning() {
  std::lock_guard lock(_mutex());
  // Returns a copy made under the lock, so a later set_sync_tuning() leaves work already under way
  // unchanged.
  return _tuning();
}

void set_sync_tuning(SyncTuning tuning) {
  std::lock_guard lock(_mutex());
  _tuning() = std::move(tuning);
}

bool pause_for(Millis d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d.count() <= 0) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local variable and the predicate stays false, so only the timeout or a
  // stop request ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace velmo::sync
