#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/idle_exit.hpp"

using namespace velmo;

TEST(IdleExit, ModesAndThresholds) {
  try {
    idle::configure("sometimes");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知 idle-exit 模式: sometimes");
  }
  auto setting = [](Json v) {
    return [v](std::string_view key, const Json& def) { return key == "idle_exit_enabled" && !v.is_null() ? v : def; };
  };
  struct Case {
    const char* mode;
    double seconds;
    Json setting;  // null: absent
    double expected;
  } cases[] = {
      {"auto", 0, nullptr, 90}, {"auto", 0, true, 90},  {"auto", 0, false, 0}, {"fixed", 8, false, 8},
      {"fixed", -5, true, 0},   {"off", 30, true, 0},
  };
  for (const auto& c : cases) {
    idle::configure(c.mode, c.seconds);
    EXPECT_EQ(idle::resolve_seconds(setting(c.setting)), c.expected) << c.mode << " " << c.seconds;
    EXPECT_EQ(idle::enabled(), std::string(c.mode) != "off");
  }
  idle::configure("off");
}

TEST(IdleExit, TickAndItsText) {
  EXPECT_EQ(idle::default_tick(90), 15);
  EXPECT_EQ(idle::default_tick(8), 2);
  EXPECT_EQ(idle::default_tick(10), 2.5);
  EXPECT_EQ(idle::default_tick(600), 15);
  EXPECT_EQ(idle::seconds_text(15), "15");
  EXPECT_EQ(idle::seconds_text(2.5), "2.5");
}

TEST(IdleExit, InFlightRequestsHoldTheCountdown) {
  idle::configure("fixed", 0.2);
  idle::enter();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(idle::should_exit_now(0.2));  // still being served
  idle::leave();
  EXPECT_FALSE(idle::should_exit_now(0.2));  // the countdown starts when it ends
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(idle::should_exit_now(0.2));
  idle::leave();  // never below zero
  EXPECT_EQ(idle::in_flight(), 0);
  idle::configure("off");
}

TEST(IdleExit, WatchdogCallsHookAndHonoursSwitchOff) {
  idle::configure("fixed", 0.3);
  std::atomic<bool> fired{false};
  std::atomic<double> threshold{0};  // switched off: never exits
  idle::set_exit_hook([&] { fired = true; });
  idle::touch();
  idle::start_watchdog(0.3, 0.05, [&] { return threshold.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fired);
  threshold = 0.3;  // switched on again: resumes from the last request
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fired);
  idle::cancel_watchdog();
  idle::set_exit_hook(nullptr);
  idle::configure("off");
}

TEST(IdleExit, QuietTimeCountsFromWhenTheServiceStartsAnswering) {
  // A start-up longer than the threshold (migrations on a big mailbox) must not
  // count as idleness: the first tick after start-up may not exit.
  idle::configure("fixed", 0.5);
  std::atomic<bool> fired{false};
  idle::set_exit_hook([&] { fired = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the long start-up
  idle::start_watchdog(0.5, 0.3);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the first tick, before the second
  EXPECT_FALSE(fired);
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fired);
  idle::cancel_watchdog();
  idle::set_exit_hook(nullptr);
  idle::configure("off");
}
