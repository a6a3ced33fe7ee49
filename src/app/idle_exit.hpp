// Idle exit: a service started from a desktop shortcut ends itself when no HTTP
// request has been served for a while (an open page polls every 15 s, so closing
// the last tab starts the countdown).
//
// Three levels decide: the launcher's --idle-exit gives consent (mode "auto" for
// the bare flag, "fixed" with N seconds), the setting idle_exit_enabled decides in
// mode "auto", and the watchdog re-reads the threshold on every tick.
//
// State machine: off --(launcher: option)--> auto|fixed --(start-up: threshold 0)--> off
//                                                      --(threshold > 0)--> watching
//   watching --(idle >= threshold, nothing in flight)--> exit hook --> graceful stop
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::idle {

inline constexpr double DEFAULT_THRESHOLD = 90.0;

// mode: "off", "auto" or "fixed"; throws std::invalid_argument "未知 idle-exit 模式: {mode}".
void configure(std::string_view mode, double seconds = 0);
std::string mode();
void set_exit_hook(std::function<void()> hook);
bool enabled();

using SettingsReader = std::function<Json(std::string_view key, const Json& def)>;
double resolve_seconds(const SettingsReader& reader);

void touch();
void enter();
void leave();
double idle_seconds();
int in_flight();
bool should_exit_now(double threshold);

// Tick used when none is given: threshold / 4, within 2 and 15 seconds.
double default_tick(double threshold);
// "15", "2.5": the shortest form of a number of seconds.
std::string seconds_text(double seconds);

// Starts the watchdog thread; quiet time counts from this call. `provider` is asked for the current threshold on
// every tick (absent: the threshold stays fixed).
void start_watchdog(double threshold, std::optional<double> tick = std::nullopt,
                    std::function<double()> provider = nullptr);
// Stops the watchdog thread, if any (graceful shutdown).
void cancel_watchdog();

}  // namespace velmo::idle
