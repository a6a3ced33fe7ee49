// The service's clock: a thread that runs a fixed list of steps once a tick
// (every 60 s in the service). Each step catches and logs its own failure, so
// a broken step never keeps the later ones from running. Ticks never overlap:
// a tick asked for while one runs is skipped, and ticks missed while one ran
// long are coalesced into the next one. The first tick comes one interval
// after start().
//
// Time comes from an injected clock, handed to every step, so tests run ticks
// at chosen local times by calling tick() themselves without waiting.
//
// Lifecycle: built (stopped) -> start() -> running -> shutdown() -> stopped.
// shutdown() asks the thread to stop (its wait ends at once; a running tick
// ends after its current step, steps see the stop token) and joins it.
//
// Other modules add their own work to every tick through tick_hooks(), e.g.
// the new-mail pipeline picking up mail it could not classify earlier. The
// hooks run as one step, after the accounts are polled.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/hooks.hpp"

namespace velmo::jobs {

inline constexpr std::chrono::seconds TICK_SECONDS{60};

using SchedulerClock = std::function<std::chrono::sys_seconds()>;
std::chrono::sys_seconds system_now();

// What a step is told about the tick it runs in.
struct Tick {
  std::chrono::sys_seconds now;  // from the scheduler's clock, the same for every step
  std::stop_token stop;          // set when the scheduler shuts down
};

struct TickStep {
  std::string name;
  std::function<void(const Tick&)> run;
};

// Work other modules add to every tick (registered at start-up).
HookList<Tick>& tick_hooks();

class Scheduler {
 public:
  explicit Scheduler(std::vector<TickStep> steps, SchedulerClock clock = system_now,
                     std::chrono::milliseconds interval = TICK_SECONDS);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void start();
  void shutdown();
  bool running() const { return thread_.joinable(); }

  // Runs one tick on the calling thread now; false when one is already
  // running (it is then skipped, not queued).
  bool tick();
  // Ticks completed since construction.
  long long ticks_run() const { return ticks_run_.load(); }

 private:
  void _loop(std::stop_token stop);
  bool _tick(std::stop_token stop);

  std::vector<TickStep> steps_;
  SchedulerClock clock_;
  std::chrono::milliseconds interval_;
  std::mutex tick_mutex_;  // held while a tick runs
  std::atomic<long long> ticks_run_{0};
  std::jthread thread_;
};

}  // namespace velmo::jobs
