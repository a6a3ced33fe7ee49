// A list of hooks: functions other modules register to be told about an event
// without the module raising it knowing them (the sync engine's new-mail and
// sender events, the batch actions' outcome). Registration is thread-safe and
// meant for start-up; run() copies the list under the lock and calls each hook
// outside it in registration order, so a hook may take its time or register
// others. A hook that throws is logged under the list's name and the rest still
// run: an event's listeners never fail the work that raised it.
#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmo {

namespace hooks_detail {
void log_failure(const char* list_name, const char* what);
}

template <class... Args>
class HookList {
 public:
  using Hook = std::function<void(const Args&...)>;

  // `name` names the list in the log ("sync.new_mail").
  explicit HookList(const char* name) : name_(name) {}

  void add(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    hooks_.clear();
  }

  void run(const Args&... args) const {
    std::vector<Hook> copy;
    {
      std::lock_guard lock(mutex_);
      copy = hooks_;
    }
    for (const auto& hook : copy) {
      try {
        hook(args...);
      } catch (const std::exception& e) {
        hooks_detail::log_failure(name_, e.what());
      } catch (...) {
        hooks_detail::log_failure(name_, "unknown error");
      }
    }
  }

 private:
  const char* name_;
  mutable std::mutex mutex_;
  std::vector<Hook> hooks_;
};

}  // namespace velmo
