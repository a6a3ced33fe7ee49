#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/time.hpp"

using namespace velmo;

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"中文", true, "中文"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE4\xB8", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},          // truncated
      {std::string("a\0b", 3), true, "ab"},                       // NUL dropped on repair
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::to_valid_utf8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(text::is_valid_utf8(text::to_valid_utf8(c.in)));
  }
  EXPECT_EQ(text::utf8_length("中文ab"), 4u);
  EXPECT_EQ(text::utf8_prefix("中文ab", 3), "中文a");
}

TEST(IsoDates, ParseAndNormalise) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: not a date
  } cases[] = {
      {"2024-05-01T10:00:00+08:00", "2024-05-01T02:00:00+00:00"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.123456-05:30", "2024-05-01T15:30:00+00:00"},
      {"2024-05-01T10:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00+0800", "2024-05-01T02:00:00+00:00"},
      {"2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"2024-02-30T00:00:00", nullptr},
      {"not a date", nullptr},
      {"2024-05-01T25:00:00", nullptr},
      {"2024-05-01T10:00:00+08:00 junk", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = timeutil::parse_iso8601(c.in);
    if (!c.utc) {
      EXPECT_FALSE(parsed) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(timeutil::format_iso_utc(parsed->utc), c.utc) << c.in;
  }
  auto p = timeutil::parse_iso8601("2024-05-01T10:00:00+08:00");
  EXPECT_EQ(timeutil::format_iso_offset(p->utc, p->offset_seconds), "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(timeutil::utc_now_sql().size(), 19u);
}
