// The external API's access check on a real database with both clocks in the
// test's hand: the order of its refusals, the per-minute window, the daily
// limit across local midnight, revoked and reset keys, and the last-used mark
// written at most once a minute.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "db/connection.hpp"
#include "extapi/access_guard.hpp"
#include "extapi/keys.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall;
  extapi::GuardClock clock() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class AccessGuardTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    // Local time eight hours ahead of UTC, so a local midnight differs from UTC's.
    env_.set("TZ", "UTC-8");
    tzset();
    clock_.wall = utc(2026, 12, 16, 2, 0, 0);  // 10:00 local
    extapi::set_enabled(true, std::nullopt);
  }
  void TearDown() override {
    env_.unset("TZ");
    tzset();
    DataDirTest::TearDown();
  }
  std::string key(std::vector<std::string> scopes = {"read"}, std::optional<long long> daily = std::nullopt) {
    return extapi::create_key("脚本", scopes, daily)["key"];
  }

  ScopedEnv env_;
  FakeClock clock_;
};

TEST_F(AccessGuardTest, RefusalsComeInTheirOrder) {
  extapi::AccessGuard guard(clock_.clock());
  const std::string reader = key({"read"});
  const std::string writer = key({"read", "write"});
  Json revoked_record = extapi::create_key("old", {"read"}, std::nullopt);
  extapi::delete_key(revoked_record["id"]);

  struct Case {
    const char* what;
    bool enabled;
    std::string presented;
    const char* scope;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"switch off, valid key", false, writer, "read", 403, "对外 API 未启用：请到 设置-API 打开开关"},
      {"no key", true, "", "read", 401, "缺少 X-Api-Key 请求头"},
      {"unknown key", true, "velmo_" + std::string(32, 'A'), "read", 401, "API Key 无效或已吊销"},
      {"revoked key", true, revoked_record["key"], "read", 401, "API Key 无效或已吊销"},
      {"scope missing", true, reader, "write", 403, "该 Key 缺少所需 scope：write（到 设置-API 调整）"},
      {"scope held", true, writer, "write", 0, ""},
  };
  for (const auto& c : cases) {
    extapi::set_enabled(c.enabled, std::nullopt);
    auto admission = guard.check(c.presented, {c.scope});
    if (c.status == 0) {
      EXPECT_TRUE(admission.admitted()) << c.what;
      EXPECT_GT(admission.key_id, 0) << c.what;
    } else {
      ASSERT_FALSE(admission.admitted()) << c.what;
      EXPECT_EQ(admission.refusal->status, c.status) << c.what;
      EXPECT_EQ(admission.refusal->message, c.message) << c.what;
      EXPECT_EQ(admission.key_id, 0) << c.what;
    }
  }
  // The stored hash itself does not open the door.
  auto stored = db::get_conn().one("SELECT key_hash FROM api_keys WHERE name = '脚本' LIMIT 1");
  EXPECT_FALSE(guard.check(stored->text("key_hash"), {"read"}).admitted());
}

TEST_F(AccessGuardTest, SixtyCallsAMinuteThenRetryAfterSixty) {
  extapi::AccessGuard guard(clock_.clock());
  const std::string k = key();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(guard.check(k, {"read"}).admitted()) << i;
    clock_.mono += 500ms;  // 60 calls over 30 s
  }
  auto refused = guard.check(k, {"read"});
  ASSERT_FALSE(refused.admitted());
  EXPECT_EQ(refused.refusal->status, 429);
  EXPECT_EQ(refused.refusal->message, "调用过于频繁（上限 60 次/分钟）");
  EXPECT_EQ(refused.refusal->retry_after, 60);
  // Refused calls do not count: once the first call is over a minute old, one more fits.
  clock_.mono += 30s;
  EXPECT_FALSE(guard.check(k, {"read"}).admitted());
  clock_.mono += 300ms;  // the first call is now 60.3 s old, the second 59.8 s
  EXPECT_TRUE(guard.check(k, {"read"}).admitted());
  EXPECT_FALSE(guard.check(k, {"read"}).admitted());
  // Another key has its own window.
  EXPECT_TRUE(guard.check(key(), {"read"}).admitted());
}

TEST_F(AccessGuardTest, DailyLimitEndsAtLocalMidnight) {
  extapi::AccessGuard guard(clock_.clock());
  const std::string k = key({"read"}, 3);
  clock_.wall = utc(2026, 12, 16, 15, 59, 0);  // 23:59:00 local; 15:59 UTC is still "today" in UTC too
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(guard.check(k, {"read"}).admitted()) << i;
    clock_.mono += 2s;
  }
  clock_.wall = utc(2026, 12, 16, 15, 59, 30);
  auto refused = guard.check(k, {"read"});
  ASSERT_FALSE(refused.admitted());
  EXPECT_EQ(refused.refusal->status, 429);
  EXPECT_EQ(refused.refusal->message, "已达该 Key 的每日调用上限（3 次/天），明天再试或到设置调整");
  EXPECT_EQ(refused.refusal->retry_after, 30);

  clock_.wall = utc(2026, 12, 16, 16, 0, 1);  // 00:00:01 local, the next day
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(guard.check(k, {"read"}).admitted()) << i;
  EXPECT_FALSE(guard.check(k, {"read"}).admitted());

  // Made unlimited: no daily refusal any more.
  Json record = db::get_conn().one("SELECT id FROM api_keys")->to_json();
  extapi::update_key(record["id"], extapi::KeyChange{.daily_limit = 0});
  EXPECT_TRUE(guard.check(k, {"read"}).admitted());
}

TEST_F(AccessGuardTest, ResetKeyStopsTheOldTextAtOnce) {
  extapi::AccessGuard guard(clock_.clock());
  Json created = extapi::create_key("k", {"read"}, std::nullopt);
  const std::string old_text = created["key"];
  ASSERT_TRUE(guard.check(old_text, {"read"}).admitted());
  Json reset = extapi::update_key(created["id"], extapi::KeyChange{.reset = true});
  ASSERT_TRUE(reset.contains("key"));
  EXPECT_NE(reset["key"], old_text);
  EXPECT_FALSE(guard.check(old_text, {"read"}).admitted());
  EXPECT_TRUE(guard.check(reset["key"].get<std::string>(), {"read"}).admitted());
}

TEST_F(AccessGuardTest, LastUsedIsWrittenAtMostOnceAMinute) {
  extapi::AccessGuard guard(clock_.clock());
  const std::string k = key();
  auto last_used = [] { return db::get_conn().one("SELECT last_used_at FROM api_keys")->opt_text("last_used_at"); };
  EXPECT_FALSE(last_used());
  ASSERT_TRUE(guard.check(k, {"read"}).admitted());
  ASSERT_TRUE(last_used());
  db::get_conn().run("UPDATE api_keys SET last_used_at = 'marker'");
  clock_.mono += 59s;
  ASSERT_TRUE(guard.check(k, {"read"}).admitted());
  EXPECT_EQ(last_used(), "marker");
  clock_.mono += 2s;
  ASSERT_TRUE(guard.check(k, {"read"}).admitted());
  EXPECT_NE(last_used(), "marker");
}

}  // namespace
