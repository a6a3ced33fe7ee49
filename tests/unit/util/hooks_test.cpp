// Hook lists: hooks run in registration order with the event, a hook that
// throws does not keep the others from running, and a hook may register
// another one while the list runs (the list is copied, not held, meanwhile).
#include <gtest/gtest.h>

#include <stdexcept>

#include "util/hooks.hpp"

using namespace velmo;

namespace {

struct Event {
  int n = 0;
};

}  // namespace

TEST(HookList, RunsEveryHookInOrderPastFailures) {
  HookList<Event> hooks("test.event");
  std::vector<std::string> seen;
  hooks.add([&](const Event& e) { seen.push_back("a" + std::to_string(e.n)); });
  hooks.add([&](const Event&) { throw std::runtime_error("broken hook"); });
  hooks.add([&](const Event&) { throw 42; });
  hooks.add([&](const Event& e) {
    seen.push_back("d" + std::to_string(e.n));
    if (e.n == 1) hooks.add([&](const Event& later) { seen.push_back("e" + std::to_string(later.n)); });
  });

  EXPECT_NO_THROW(hooks.run(Event{1}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "d1"}));  // the hook added meanwhile waits for the next event

  seen.clear();
  hooks.run(Event{2});
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", "d2", "e2"}));

  hooks.clear();
  seen.clear();
  hooks.run(Event{3});
  EXPECT_TRUE(seen.empty());
}
