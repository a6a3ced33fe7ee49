// Idle exit state and watchdog. The counters are updated from every HTTP worker
// thread, so increment, decrement and time stamp share one mutex.
#include "app/idle_exit.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace velmo::idle {
namespace {

using Clock = std::chrono::steady_clock;

// The process-wide idle-exit state.
struct State {
  // Guards the members from mode to exit_hook. It is not recursive, so a function that holds it
  // must not call another one here that takes it.
  std::mutex mutex;
  std::string mode = "off";
  double fixed_seconds = 0;
  Clock::time_point last_activity = Clock::now();
  int in_flight = 0;
  std::function<void()> exit_hook;

  // Used only for the watchdog's timed wait; it guards no data, and requests never take it.
  std::mutex watchdog_mutex;
  // The _any variant is needed because the plain condition variable has no wait that takes a stop
  // token.
  std::condition_variable_any wake;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the
  // mutexes and the condition variable still exist.
  std::jthread watchdog;
};

State& state() {
  static State s;
  return s;
}

const log::Logger& _file_log() {
  static const log::Logger logger("idle_exit", log::Level::info, false);
  return logger;
}

void _say(const std::string& console, const std::string& logged) {
  std::fprintf(stdout, "%s\n", console.c_str());
  std::fflush(stdout);
  _file_log().info("{}", logged);
}

}  // namespace

void configure(std::string_view m, double seconds) {
  if (m != "off" && m != "auto" && m != "fixed") {
    throw std::invalid_argument(fmt::format("未知 idle-exit 模式: {}", m));
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.mode = std::string(m);
  // A negative value becomes 0, which the watchdog treats as switched off.
  s.fixed_seconds = seconds < 0 ? 0 : seconds;
  s.last_activity = Clock::now();
}

std::string mode() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.mode;
}

void set_exit_hook(std::function<void()> hook) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.exit_hook = std::move(hook);
}

bool enabled() { return mode() != "off"; }

double resolve_seconds(const SettingsReader& reader) {
  State& s = state();
  std::string m;
  double fixed;
  {
    // Copies the values and lets go of the lock before the reader is called, so a slow settings
    // lookup does not hold up requests.
    std::lock_guard lock(s.mutex);
    m = s.mode;
    fixed = s.fixed_seconds;
  }
  if (m == "fixed") return fixed;
  if (m == "auto") {
    Json v = reader ? reader("idle_exit_enabled", true) : Json(true);
    // Accepts loosely typed settings: a boolean counts as it is, a number is on unless 0, null is
    // off, and anything else, even the string "false", is on.
    bool on = v.is_boolean() ? v.get<bool>() : (v.is_number() ? v.get<double>() != 0 : !v.is_null());
    return on ? DEFAULT_THRESHOLD : 0;
  }
  return 0;
}

void touch() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.last_activity = Clock::now();
}

void enter() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.in_flight;
  s.last_activity = Clock::now();
}

void leave() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // An unmatched leave must not push the count to -1, or the next enter would bring it to 0 while
  // a request is still running.
  if (s.in_flight > 0) --s.in_flight;
  // Stamped at the end as well, so quiet time after a long request counts from its finish.
  s.last_activity = Clock::now();
}

double idle_seconds() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return std::chrono::duration<double>(Clock::now() - s.last_activity).count();
}

int in_flight() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.in_flight;
}

bool should_exit_now(double threshold) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Worked out here rather than through idle_seconds(), which would lock the same mutex again. One
  // lock also makes the count and the time belong to the same moment.
  double idle = std::chrono::duration<double>(Clock::now() - s.last_activity).count();
  return s.in_flight == 0 && idle >= threshold;
}

// A threshold of 90 gives 22.5 and is cut to 15, 20 gives 5, and 4 gives 1 and is raised to 2.
double default_tick(double threshold) {
  double tick = threshold / 4;
  if (tick < 2) tick = 2;
  if (tick > 15) tick = 15;
  return tick;
}

std::string seconds_text(double seconds) { return fmt::format("{}", seconds); }

void start_watchdog(double threshold, std::optional<double> tick_opt, std::function<double()> provider) {
  double tick = tick_opt.value_or(default_tick(threshold));
  _say(fmt::format("空闲自动退出：无请求 {}s 后退出（每 {}s 检查）", seconds_text(threshold), seconds_text(tick)),
       fmt::format("空闲自动退出已启用：无请求 {}s 后退出（每 {}s 检查）", seconds_text(threshold), seconds_text(tick)));
  // Quiet time counts from now, when the service is about to answer: a long
  // start-up (migrations on a big mailbox) is not idleness.
  touch();
  State& s = state();
  s.watchdog = std::jthread([threshold, tick, provider](std::stop_token stop) {
    State& st = state();
    for (;;) {
      {
        std::unique_lock lock(st.watchdog_mutex);
        // The predicate is always false, so a spurious wake-up does not shorten the tick. The wait
        // ends at the timeout or on a stop request, which the next line tells apart.
        st.wake.wait_for(lock, stop, std::chrono::duration<double>(tick), [] { return false; });
      }
      if (stop.stop_requested()) return;
      double current = threshold;
      if (provider) {
        try {
          current = provider();
        } catch (...) {
          // When the threshold cannot be read, the one given at the start applies for this tick.
          current = threshold;
        }
      }
      if (current <= 0) continue;  // switched off meanwhile: keep waiting
      if (should_exit_now(current)) {
        auto idle = static_cast<long long>(idle_seconds());
        std::string msg = fmt::format("空闲 {}s 无活动，自动退出（关掉所有 Velmo 标签页后属预期）", idle);
        _say(msg, msg);
        std::function<void()> hook;
        {
          std::lock_guard lock(st.mutex);
          // Copied out so the hook runs without the lock and may itself call functions of this
          // module.
          hook = st.exit_hook;
        }
        if (hook) hook();
        return;
      }
    }
  });
}

void cancel_watchdog() {
  State& s = state();
  if (s.watchdog.joinable()) {
    s.watchdog.request_stop();
    // The exit hook runs on the watchdog thread, and a shutdown started there can arrive here. A
    // thread cannot join itself, so in that case it is detached and ends on its own.
    if (s.watchdog.get_id() != std::this_thread::get_id()) {
      s.watchdog.join();
    } else {
      s.watchdog.detach();
    }
  }
}

}  // namespace velmo::idle
