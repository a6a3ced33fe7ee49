// The tick thread and the isolation of its steps.
#include "jobs/scheduler.hpp"

#include <pthread.h>

#include <condition_variable>

#include "db/connection.hpp"
#include "util/log.hpp"

namespace velmo::jobs {
namespace {

// Runs a list of steps at a steady interval on its own thread, or at once on the caller's thread
// through tick(). Both routes meet in _tick, where a try-lock keeps ticks from overlapping. The
// thread's stop token passes through the loop into each step, which is how shutdown reaches a wait
// or a running tick.
const log::Logger& _log() {
  static const log::Logger logger("scheduler", log::Level::info);
  return logger;
}

}  // namespace

std::chrono::sys_seconds system_now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

HookList<Tick>& tick_hooks() {
  static HookList<Tick> hooks("scheduler.tick");
  return hooks;
}

Scheduler::Scheduler(std::vector<TickStep> steps, SchedulerClock clock, std::chrono::milliseconds interval)
    : steps_(std::move(steps)), clock_(clock ? std::move(clock) : SchedulerClock(system_now)), interval_(interval) {}

Scheduler::~Scheduler() { shutdown(); }

void Scheduler::start() {
  // A second start() while running does nothing; after shutdown() the joined thread is no longer
  // joinable, so starting again works.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "velmo-sched");
    _loop(stop);
    // The connection belongs to this thread, so it is closed here, before the thread ends.
    db::close_thread_conn();
  });
}

void Scheduler::shutdown() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool Scheduler::tick() { return _tick(thread_.joinable() ? thread_.get_stop_token() : std::stop_token{}); }

void Scheduler::_loop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  // With a 60 s interval, a tick that begins at 60 and ends at 130 is followed by one at 180, not
  // 190.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      if (wake.wait_until(lock, stop, next, [] { return false; })) break;
    }
    // The wait's predicate is constantly false, so it returns false on a stop as well as on a
    // timeout; this check is what ends the loop.
    if (stop.stop_requested()) break;
    _tick(stop);
    // Ticks missed while this one ran are coalesced: the next one is the first
    // interval boundary still ahead.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

bool Scheduler::_tick(std::stop_token stop) {
  std::unique_lock lock(tick_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    _log().info("上一轮定时任务尚未结束，跳过本轮");
    return false;
  }
  const Tick tick{clock_(), stop};
  for (const auto& step : steps_) {
    if (stop.stop_requested()) break;
    try {
      step.run(tick);
    } catch (const std::exception& e) {
      _log().error("定时任务步骤 {} 失败: {}", step.name, e.what());
    } catch (...) {
      _log().error("定时任务步骤 {} 失败", step.name);
    }
  }
  ++ticks_run_;
  return true;
}

}  // namespace velmo::jobs
