#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "app/service.hpp"
#include "notify/notifications.hpp"
#include "store/account_status.hpp"
#include "db/connection.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace velmo;
using namespace velmo::test;

class NotificationsApiTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
  }
  http::Response list_response(const char* unread_only) {
    Call c{.path = "/api/notifications"};
    if (unread_only) c.query = {{"unread_only", unread_only}};
    return call(*service_, c);
  }
  Json list(const char* unread_only = nullptr) { return body_json(list_response(unread_only)); }
  http::Response post(const std::string& path) { return send(*service_, "POST", path, ""); }
  std::unique_ptr<app::Service> service_;
};

TEST_F(NotificationsApiTest, ListsNewestFiftyAndCountsAllUnread) {
  for (int i = 1; i <= 60; ++i) notify::add_notification(notify::NOTIFY_NEW_MAIL, "新邮件 " + std::to_string(i));
  Json page = list();
  EXPECT_EQ(page["unread"], 60);
  ASSERT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["items"][0]["title"], "新邮件 60");
  EXPECT_EQ(page["items"][49]["title"], "新邮件 11");
  Json item = page["items"][0];
  EXPECT_EQ(item["type"], "new_mail");
  EXPECT_EQ(item["body"], "");
  EXPECT_TRUE(item["ref_id"].is_null());
  EXPECT_EQ(item["is_read"], false);
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "body", "ref_id", "is_read", "created_at"}));
}

TEST_F(NotificationsApiTest, MarkReadDeleteAndClear) {
  long long a = notify::add_notification(notify::NOTIFY_ACCOUNT_ERROR, "登录失败", "密码错误", 7);
  long long b = notify::add_notification(notify::NOTIFY_DIGEST, "日报", "", std::string("2025-03-01"));
  notify::add_notification(notify::NOTIFY_UPDATE, "新版本", "", std::string("1.2.0"));

  auto cleared = post("/api/notifications/clear-read");
  EXPECT_EQ(body_json(cleared), Json::parse(R"({"ok": true, "deleted": 0})"));
  EXPECT_EQ(list()["unread"], 3);

  EXPECT_EQ(body_json(post("/api/notifications/" + std::to_string(a) + "/read")), Json::parse(R"({"ok": true})"));
  Json page = list();
  EXPECT_EQ(page["unread"], 2);
  EXPECT_EQ(page["items"][2]["is_read"], true);
  EXPECT_EQ(page["items"][2]["ref_id"], "7");
  EXPECT_EQ(list("true")["items"].size(), 2u);

  EXPECT_EQ(post("/api/notifications/read-all").status, 200);
  EXPECT_EQ(list("true"), Json::parse(R"({"unread": 0, "items": []})"));

  EXPECT_EQ(body_json(send(*service_, "DELETE", "/api/notifications/" + std::to_string(b), ""))["ok"], true);
  EXPECT_EQ(body_json(post("/api/notifications/clear-read"))["deleted"], 2);
  EXPECT_EQ(list()["items"].size(), 0u);
}

TEST_F(NotificationsApiTest, Errors) {
  for (const auto& res : {post("/api/notifications/999/read"), send(*service_, "DELETE", "/api/notifications/999", "")}) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(body_json(res)["detail"], "通知不存在");
  }
  EXPECT_EQ(post("/api/notifications/abc/read").status, 422);
  EXPECT_EQ(list_response("maybe").status, 422);
}

TEST_F(NotificationsApiTest, CreatedAtInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);  // POSIX form: needs no time zone database
  ::tzset();
  auto& c = db::get_conn();
  c.run("INSERT INTO notifications(type, title, created_at) VALUES('digest', 'a', '2025-03-01 09:15:00')");
  c.run("INSERT INTO notifications(type, title, created_at) VALUES('digest', 'b', 'yesterday')");
  c.run("INSERT INTO notifications(type, title, created_at) VALUES('digest', 'c', '2025-03-01T09:15:00')");
  Json items = list()["items"];
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(items[2]["created_at"], "2025-03-01T17:15:00+08:00");
  EXPECT_EQ(items[1]["created_at"], "yesterday");
  EXPECT_EQ(items[0]["created_at"], "2025-03-01T09:15:00");
  EXPECT_TRUE(items[0]["body"].is_null());
}

TEST_F(NotificationsApiTest, LongTextsAreShortened) {
  std::string subject;
  for (int i = 0; i < 20000; ++i) subject += "长";
  notify::add_notification(notify::NOTIFY_NEW_MAIL, "a@x.test：1 封新邮件", subject);
  notify::add_notification(notify::NOTIFY_NEW_MAIL, subject, "短");
  Json items = list()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text::utf8_length(items[1]["body"].get<std::string>()), notify::MAX_BODY_CHARS);
  EXPECT_EQ(items[1]["body"].get<std::string>().substr(items[1]["body"].get<std::string>().size() - 3), "…");
  EXPECT_EQ(items[1]["title"], "a@x.test：1 封新邮件");
  EXPECT_EQ(text::utf8_length(items[0]["title"].get<std::string>()), notify::MAX_TITLE_CHARS);
  EXPECT_EQ(items[0]["body"], "短");
}

TEST_F(NotificationsApiTest, AnAccountErrorKeepsItsWholeDetail) {
  db::get_conn().run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x.test', 'imap.x.test')");
  std::string detail = "服务器答复：";
  while (text::utf8_length(detail) < 300) detail += "连接被重置";
  detail = text::utf8_prefix(detail, 300);
  store::set_account_status(1, store::STATUS_CONNECTION_ERROR, detail);
  Json items = list()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "邮箱连接异常：a@x.test");
  EXPECT_EQ(items[0]["body"], detail);
}
