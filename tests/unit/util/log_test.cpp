/*
 * Checks the layout of a log line on disk, then writes enough lines to make the file rotate.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace velmo;

TEST(Log, LineLayoutAndRotation) {
  test::TempDir dir;
  auto path = dir.path() / "velmo.log";
  ASSERT_TRUE(log::attach_file(path));
  log::Logger quiet("imap[3]");
  quiet.info("below the threshold");
  quiet.warning("连接超时 {}", "imap.example.com");
  // The pattern must match the whole file, which also proves that the info line was not written.
  std::string first = test::read_text(path);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING  imap\[3\]: 连接超时 imap\.example\.com\n)")))
      << first;

  std::string payload(200, 'x');
  // About 3 MB cannot fit in three files under 1 MB each, so the oldest lines are dropped.
  for (int i = 0; i < 13000; ++i) quiet.error("{} {}", i, payload);  // ~3 MB
  log::detach_file();
  for (const char* name : {"velmo.log", "velmo.log.1", "velmo.log.2"}) {
    auto p = dir.path() / name;
    ASSERT_TRUE(std::filesystem::exists(p)) << name;
    EXPECT_LT(std::filesystem::file_size(p), 1'000'000u) << name;
    EXPECT_GT(std::filesystem::file_size(p), 0u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velmo.log.3"));
  std::string newest = test::read_text(path);
  // The last message must be in the unnumbered file.
  EXPECT_NE(newest.find("12999 xxx"), std::string::npos);
}
