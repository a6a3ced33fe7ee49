#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "db/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

class SettingsApiTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
  }
  http::Response put(const std::string& body) { return send(*service_, "PUT", "/api/settings", body); }
  Json settings() { return body_json(get(*service_, "/api/settings")); }
  std::unique_ptr<app::Service> service_;
};

TEST_F(SettingsApiTest, FreshDefaults) {
  ScopedEnv env;
  env.clear_proxies();
  Json s = settings();
  EXPECT_EQ(s, Json::parse(R"({
    "poll_interval_minutes": 5, "digest_time": "08:30", "ui_font": "large", "body_font": "standard",
    "allow_remote_images": false, "update_check_enabled": true, "auto_update_enabled": true,
    "contacts_auto_collect": true, "desktop_notifications_enabled": true, "shortcuts_enabled": true,
    "notify_types": {"new_mail": true, "ai_draft": true, "digest": true, "account_error": true},
    "auto_insert_signature": false, "ai_send_review": true, "agent_brief_enabled": false,
    "idle_exit_enabled": true, "detected_proxy": null, "effective_proxy": null})"));
  auto keys = s.items().begin().key();
  EXPECT_EQ(keys, "poll_interval_minutes");  // the page's order
}

TEST_F(SettingsApiTest, ReportsTheSystemProxy) {
  ScopedEnv env;
  env.clear_proxies().set("HTTPS_PROXY", "socks://127.0.0.1:7891");
  Json s = settings();
  EXPECT_EQ(s["detected_proxy"], "socks5://127.0.0.1:7891");
  EXPECT_EQ(s["effective_proxy"], "socks5://127.0.0.1:7891");
  env.set("https_proxy", "http://me:secret@127.0.0.1:7890");  // the password is never shown
  EXPECT_EQ(settings()["effective_proxy"], "http://me:***@127.0.0.1:7890");
}

TEST_F(SettingsApiTest, ValidationMessages) {
  struct Case {
    const char* body;
    const char* field;  // nullptr: accepted
    const char* msg;
  } cases[] = {
      {R"({"poll_interval_minutes": 61})", "poll_interval_minutes", "Input should be less than or equal to 60"},
      {R"({"poll_interval_minutes": 0})", "poll_interval_minutes", "Input should be greater than or equal to 1"},
      {R"({"poll_interval_minutes": "x"})", "poll_interval_minutes", nullptr},
      {R"({"digest_time": "24:00"})", "digest_time", "digest_time 需为 HH:MM 格式"},
      {R"({"digest_time": "0730"})", "digest_time", "digest_time 需为 HH:MM 格式"},
      {R"({"digest_time": "7:60"})", "digest_time", "digest_time 需为 HH:MM 格式"},
      {R"({"digest_time": "7:05:00"})", "digest_time", "digest_time 需为 HH:MM 格式"},
      {R"({"ui_font": "huge"})", "ui_font", "ui_font 需为 compact/standard/large"},
      {R"({"body_font": "compact"})", "body_font", "body_font 需为 small/standard/large"},
      {R"({"allow_remote_images": "maybe"})", "allow_remote_images", nullptr},
      // A yes/no is a boolean or "true"/"false"/"1"/"0"; other forms are refused, not guessed.
      {R"({"allow_remote_images": "yes"})", "allow_remote_images", nullptr},
      {R"({"allow_remote_images": 1})", "allow_remote_images", nullptr},
      {R"({"notify_types": {"new_mail": "nein"}})", "notify_types", "new_mail 需为 true 或 false"},
      {R"({"notify_types": {"digest": 0}})", "notify_types", "digest 需为 true 或 false"},
      {R"({"notify_types": [1]})", "notify_types", nullptr},
      {R"({"digest_time": 730})", "digest_time", nullptr},
  };
  for (const auto& c : cases) {
    auto res = put(c.body);
    ASSERT_EQ(res.status, 422) << c.body;
    auto detail = body_json(res)["detail"];
    ASSERT_EQ(detail.size(), 1u) << c.body;
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", c.field})) << c.body;
    if (c.msg) EXPECT_EQ(detail[0]["msg"], c.msg) << c.body;
  }
  // Nothing of a refused request is stored, not even its valid fields.
  put(R"({"ui_font": "compact", "digest_time": "25:00"})");
  EXPECT_EQ(settings()["ui_font"], "large");
  EXPECT_EQ(put("not json").status, 422);
  EXPECT_EQ(put("").status, 422);
}

TEST_F(SettingsApiTest, StoresGivenFieldsOnly) {
  auto res = put(R"({"digest_time": "7:05", "poll_interval_minutes": "15", "ui_font": null,
                    "allow_remote_images": true, "unknown_key": 1})");
  ASSERT_EQ(res.status, 200);
  Json s = body_json(res);
  EXPECT_EQ(s["digest_time"], "7:05");  // stored as given
  EXPECT_EQ(s["poll_interval_minutes"], 15);
  EXPECT_EQ(s["ui_font"], "large");
  EXPECT_EQ(s["allow_remote_images"], true);
  EXPECT_EQ(db::get_setting("unknown_key", "absent"), "absent");
  EXPECT_EQ(settings(), s);
}

TEST_F(SettingsApiTest, NotifyTypesAreFiltered) {
  put(R"({"notify_types": {"digest": false}})");
  EXPECT_EQ(db::get_setting("notify_types"), Json({{"digest", false}}));
  EXPECT_EQ(settings()["notify_types"],
            Json({{"new_mail", true}, {"ai_draft", true}, {"digest", false}, {"account_error", true}}));

  put(R"({"notify_types": {"new_mail": "false", "evil": true, "account_error": "1"}})");
  EXPECT_EQ(db::get_setting("notify_types"), Json({{"new_mail", false}, {"account_error", true}}));

  // Nothing known left: the field counts as absent and the stored object stays.
  put(R"({"notify_types": {"evil": true}})");
  EXPECT_EQ(db::get_setting("notify_types"), Json({{"new_mail", false}, {"account_error", true}}));
}
