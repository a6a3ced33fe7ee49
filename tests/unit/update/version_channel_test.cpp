#include <gtest/gtest.h>

#include "update/channel.hpp"
#include "update/version.hpp"

using namespace velmo;

TEST(UpdateVersion, TagsAndOrder) {
  struct Case {
    const char* tag;
    const char* running;
    bool newer;
    const char* numbers;  // "" when not a version
  } cases[] = {
      {"v0.5.0", "0.4.2", true, "0.5.0"},
      {" v0.5.0 ", "0.5.0", false, "0.5.0"},        // equal
      {"v0.10.4-beta", "0.9.9", true, "0.10.4"},     // numeric, not text order
      {"1.2.1", "1.2", true, "1.2.1"},               // longer beats its prefix
      {"1.2", "1.2.1", false, "1.2"},
      {"v1", "0.1", false, ""},                      // one number is not a version
      {"latest", "0.1.0", false, ""},
      {"v1..2", "0.1.0", false, ""},
      {"V2.0", "0.1.0", false, ""},                  // only a lower-case v
      {"v1.2.", "1.1", true, "1.2"},
      {"v9999999999.0", "0.1.0", false, ""},         // a number too large to be real
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::is_newer(c.tag, c.running), c.newer) << c.tag << " vs " << c.running;
    EXPECT_EQ(update::version_numbers(c.tag), c.numbers) << c.tag;
  }
}

TEST(UpdateChannel, FromExecutablePath) {
  struct Case {
    const char* exe;
    const char* source_root;
    const char* channel;
  } cases[] = {
      {"/opt/homebrew/Cellar/velmo/0.4.2/bin/velmo", "", "brew"},
      {"/home/u/.linuxbrew/bin/velmo", "", "binary"},  // ".linuxbrew" is not the segment "linuxbrew"
      {"/home/linuxbrew/.linuxbrew/bin/velmo", "", "brew"},
      {"C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Packages\\velmo.exe", "", "winget"},
      {"/home/u/bin/velmo", "", "binary"},
      {"/home/u/src/velmo/build/velmo", "/home/u/src/velmo", "source"},
      {"/tmp/copy/velmo", "/home/u/src/velmo", "binary"},  // a copy outside the checkout updates itself
      {"/home/u/src/velmo-other/velmo", "/home/u/src/velmo", "binary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::channel_for_path(c.exe, c.source_root), c.channel) << c.exe;
  }
  EXPECT_TRUE(update::can_self_update("binary"));
  EXPECT_FALSE(update::can_self_update("brew"));
  EXPECT_EQ(update::upgrade_hint("brew").value_or(""), "brew upgrade velmo");
  EXPECT_FALSE(update::upgrade_hint("binary"));
}
