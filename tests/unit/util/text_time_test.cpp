#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.hpp"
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
      {"2999-01-01T00:00:00+08:00", "2998-12-31T16:00:00+00:00"},  // far past 2038
      {"9999-12-31T23:59:59-23:59", "10000-01-01T23:58:59+00:00"},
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

// A scheduled send time as an instant: with an offset it is that instant, without
// one it is this computer's wall clock, also centuries ahead.
TEST(IsoDates, LocalInstantsFarAhead) {
  test::ScopedEnv env;
  env.set("TZ", "CST-8");  // a fixed +08:00 zone that needs no zone files
  ::tzset();
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2999-01-01T00:00:00+08:00", "2998-12-31T16:00:00+00:00"},
      {"2999-01-01T00:00:00", "2998-12-31T16:00:00+00:00"},
      {"2999-01-01T00:00", "2998-12-31T16:00:00+00:00"},
      {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59", "9999-12-31T15:59:59+00:00"},
      {"2026-12-20T09:30:00-05:00", "2026-12-20T14:30:00+00:00"},
      {"2999-01-01", nullptr},  // a date alone is no send time
      {"2999-02-29T00:00:00", nullptr},
  };
  for (const auto& c : cases) {
    auto at = timeutil::parse_local_instant(c.in);
    if (!c.utc) {
      EXPECT_FALSE(at) << c.in;
      continue;
    }
    ASSERT_TRUE(at) << c.in;
    EXPECT_EQ(timeutil::format_iso_utc(*at), c.utc) << c.in;
  }
  // And back to the wall clock it was read from.
  EXPECT_EQ(timeutil::format_local(*timeutil::parse_local_instant("2999-01-01T00:00:00")), "2999-01-01 00:00:00");
  EXPECT_EQ(timeutil::format_local_iso(*timeutil::parse_local_instant("2999-01-01T00:00")), "2999-01-01T00:00:00+08:00");
  // As a reply's quote introduces it: the reader's clock, a weekday.
  EXPECT_EQ(timeutil::format_chinese_local(*timeutil::parse_local_instant("2026-12-17T21:40:00Z")), "2026年12月18日 周五 05:40");
  env.unset("TZ");
  ::tzset();
}
