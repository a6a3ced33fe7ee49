/*
 * Exercises the release check: what it asks the feed, what it caches in a setting, and which
 * update notifications it adds or clears. Tests set the feed's answer or write the cached setting
 * directly, call get_check_state, and compare the returned JSON with the feed's request count. The
 * argument true forces a request despite a fresh cache, but not when checks are disabled or no
 * feed is usable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notify/notifications.hpp"
#include "unit/update/feed_fixture.hpp"
#include "update/check.hpp"
#include "util/config.hpp"
#include "util/time.hpp"

using namespace velmo;

namespace {

class UpdateCheck : public test::FeedTest {};

// Counts back from the real clock, so a cached check has the wanted age whenever the test runs.
std::string _hours_ago(int h) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return timeutil::format_iso_utc(now - std::chrono::hours(h));
}

}  // namespace

TEST_F(UpdateCheck, NewerReleaseNotifiesOncePerVersion) {
  feed().set_release("v99.0.0", {});
  Json s = update::get_check_state(false);
  EXPECT_EQ(s["latest_version"], "v99.0.0");
  EXPECT_EQ(s["is_newer"], true);
  EXPECT_EQ(s["current_version"], config::app_version());
  EXPECT_EQ(s["release_url"], feed().base_url() + "/releases/v99.0.0");
  EXPECT_TRUE(s["checked_at"].is_string());
  EXPECT_EQ(s["feed_configured"], true);
  EXPECT_EQ(update_notifications("v99.0.0"), 1);

  update::get_check_state(true);  // forced: asks again, adds nothing
  // The first, unforced call asked as well, because nothing was cached yet.
  EXPECT_EQ(feed().feed_requests(), 2);
  EXPECT_EQ(update_notifications("v99.0.0"), 1);
  auto items = notify::list_notifications(false)["items"];
  EXPECT_EQ(items[0]["title"], "有新版本 v99.0.0");
}

// An equal release is cached but neither newer nor announced. The bad answers that follow are a
// tag that is no version, a missing tag, a status 500 whose body names a newer release, and a body
// that is not JSON.
TEST_F(UpdateCheck, EqualOrBogusTagsAndFailuresKeepTheCache) {
  std::string running = "v" + config::app_version();
  feed().set_release(running, {});
  Json s = update::get_check_state(true);
  EXPECT_EQ(s["latest_version"], running);
  EXPECT_EQ(s["is_newer"], false);
  EXPECT_EQ(update_notifications(running), 0);

  // Each of these answers leaves the cached equal release in place.
  struct Case {
    int status;
    const char* body;
  } cases[] = {{200, R"({"tag_name":"nightly","html_url":"https://x"})"},
               {200, R"({"html_url":"https://x"})"},
               {500, R"({"tag_name":"v99.0.0"})"},
               {200, "<html>rate limited</html>"}};
  for (const auto& c : cases) {
    feed().set_raw(c.status, c.body);
    Json again = update::get_check_state(true);
    EXPECT_EQ(again["latest_version"], running) << c.body;
    // A failed check does not count as a check: the time stays that of the last good answer.
    EXPECT_EQ(again["checked_at"], s["checked_at"]) << c.body;
  }
}

// An unforced call trusts a 23-hour-old result and asks again at 25 hours.
TEST_F(UpdateCheck, CacheAgeDecidesWhetherToAsk) {
  feed().set_release("v99.0.0", {});
  struct Case {
    int hours;
    int requests;
  } cases[] = {{23, 0}, {25, 1}};
  for (const auto& c : cases) {
    // Written anew for each case, so the age under test does not depend on what the previous call
    // stored.
    db::set_setting(update::CHECK_STATE_SETTING,
                    Json{{"checked_at", _hours_ago(c.hours)}, {"latest_version", "v0.0.1"}, {"release_url", "https://x"}});
    int before = feed().feed_requests();
    update::get_check_state(false);
    EXPECT_EQ(feed().feed_requests() - before, c.requests) << c.hours << " h";
  }
}

// Even a forced call sends no request here, and the cached v99.0.0 is not reported as newer. The
// reminder for the version now running is removed, while the one for v99.0.0 stays.
TEST_F(UpdateCheck, DisabledAsksNothingButStillClearsStaleReminders) {
  feed().set_release("v99.0.0", {});
  db::set_setting(update::CHECK_STATE_SETTING, Json{{"latest_version", "v99.0.0"}});
  db::set_setting("update_check_enabled", false);
  notify::add_notification(notify::NOTIFY_UPDATE, "有新版本", "", "v" + config::app_version());  // installed since
  notify::add_notification(notify::NOTIFY_UPDATE, "有新版本", "", "v99.0.0");
  Json s = update::get_check_state(true);
  EXPECT_EQ(feed().feed_requests(), 0);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["is_newer"], false);
  EXPECT_TRUE(s["release_url"].is_null());  // a build without a release repository has no page to offer
  EXPECT_EQ(update_notifications("v" + config::app_version()), 0);
  EXPECT_EQ(update_notifications("v99.0.0"), 1);
}

// Whoever answers the feed decides what gets installed: a plain-http address is
// ignored, and a build configured with no repository asks nobody.
TEST_F(UpdateCheck, NoFeedWithoutHttpsSettingOrBuildRepository) {
  // Replaces the HTTPS address that the fixture stored in SetUp.
  db::set_setting(update::FEED_URL_SETTING, "http://127.0.0.1:1/releases/latest");
  EXPECT_EQ(update::feed_url(), "");
  EXPECT_FALSE(update::fetch_latest_release(update::CHECK_TIMEOUTS));
  Json s = update::get_check_state(true);
  EXPECT_TRUE(s["latest_version"].is_null());
  EXPECT_EQ(s["is_newer"], false);
  // The page must not call such a build current: it says that no feed is configured.
  EXPECT_EQ(s["feed_configured"], false);
  // With nobody to ask, no check time is recorded.
  EXPECT_TRUE(s["checked_at"].is_null());
}
