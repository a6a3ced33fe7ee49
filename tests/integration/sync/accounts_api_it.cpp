// Account routes against the real Dovecot: the connection test, adding with
// the first sync, duplicates, the palette, edits that log in, a new server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/account_forms.hpp"
#include "support/service_client.hpp"
#include "support/tcp_relay.hpp"
#include "sync/sync_engine.hpp"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

const char* LOGIN_REFUSED = "登录被拒绝：请检查邮箱地址与密码（多数服务商要求使用授权码/应用密码，而非网页登录密码）";

class AccountsApi : public test::SyncServerTest {
 protected:
  void SetUp() override {
    SyncServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  Json input(const std::string& user, const std::string& password = {}) {
    return Json{{"email", user},
                {"password", password.empty() ? "pw-" + user : password},
                {"imap_server", "localhost"},
                {"imap_port", env().imaps_port()}};
  }
  http::Response req(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return test::send(*service_, method, path, body.is_null() ? std::string() : body.dump());
  }
  std::unique_ptr<app::Service> service_;
};

}  // namespace

TEST_F(AccountsApi, TestAddSyncAndDuplicates) {
  std::string user = env().new_user("add");
  load(user, "INBOX", {test::make_message({.subject = "hello"}), test::make_message({.subject = "world"})});

  EXPECT_EQ(test::body_json(req("POST", "/api/accounts/test", input(user))),
            Json::parse(R"({"ok": true, "detail": "IMAP 登录成功", "provider": null, "certificate_sha256": null,
                                "imap_ok": true})"));
  Json bad = test::body_json(req("POST", "/api/accounts/test", input(user, "nope")));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["detail"], LOGIN_REFUSED);
  auto res = req("POST", "/api/accounts", input(user, "nope"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(test::body_json(res)["detail"], LOGIN_REFUSED);

  res = req("POST", "/api/accounts", input(user));
  ASSERT_EQ(res.status, 200) << res.body;
  Json account = test::body_json(res)["account"];
  EXPECT_EQ(account["email"], user);
  EXPECT_EQ(account["provider_name"], "自定义");
  EXPECT_EQ(account["color"], mail::COLOR_PALETTE[0]);
  EXPECT_EQ(account["has_password"], true);
  EXPECT_EQ(account["smtp_server"], "");
  EXPECT_EQ(account["smtp_port"], 465);
  // The grants are stored with the account, so the panel and the agent read the same set.
  EXPECT_EQ(account["ai_grants"], Json::parse(R"({"read": true, "draft": true, "organize": true, "send": false,
                                                  "delete": false})"));
  EXPECT_EQ(db::get_conn().one("SELECT ai_grants FROM accounts WHERE id = ?", {account["id"].get<long long>()})
                ->is_null("ai_grants"),
            false);
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  account = test::body_json(req("GET", "/api/accounts"))["accounts"][0];
  EXPECT_EQ(account["status"], "ok");
  EXPECT_TRUE(account["last_sync_at"].is_string());
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM emails"), 2);

  res = req("POST", "/api/accounts", input(user));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(test::body_json(res)["detail"], "该邮箱已添加");

  std::string path = "/api/accounts/" + account["id"].dump() + "/sync";
  EXPECT_EQ(test::body_json(test::call(*service_, {.method = "POST", .path = path, .query = {{"folder", "Sent"}}})),
            Json::parse(R"({"started": true})"));
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM sync_state WHERE folder = 'Sent'"), 1);
}

TEST_F(AccountsApi, ThirteenthAccountGetsTheFirstColourAgain) {
  for (int i = 0; i < 12; ++i) {
    db::get_conn().run("INSERT INTO accounts(email, imap_server) VALUES(?, 'localhost')",
                       {"filler" + std::to_string(i) + "@x.test"});
  }
  std::string user = env().new_user("thirteen");
  auto res = req("POST", "/api/accounts", input(user));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::body_json(res)["account"]["color"], "#6366f1");
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
}

TEST_F(AccountsApi, EditsThatLogIn) {
  std::string user = env().new_user("edit");
  load(user, "INBOX", {test::make_message({.subject = "one"})});
  auto res = req("POST", "/api/accounts", input(user));
  ASSERT_EQ(res.status, 200) << res.body;
  long long id = test::body_json(res)["account"]["id"];
  std::string path = "/api/accounts/" + std::to_string(id);
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  auto& c = db::get_conn();
  long long first_id = c.scalar("SELECT id FROM emails").value_or(0);

  // The colour is saved before the password is refused.
  res = req("PATCH", path, Json{{"color", "#0ea5e9"}, {"password", "wrong"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(test::body_json(res)["detail"], LOGIN_REFUSED);
  EXPECT_EQ(c.one("SELECT color FROM accounts WHERE id = ?", {id})->text("color"), "#0ea5e9");

  // The stored password never travels to a new server or port by itself: a
  // stub on the new port records whether anything reached it.
  {
    test::TcpRelay stub("127.0.0.1", env().imaps_port());
    for (const Json& change : {Json{{"imap_port", stub.port()}}, Json{{"imap_server", "127.0.0.1"}, {"imap_port", stub.port()}},
                               Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", stub.port()}}, Json{{"smtp_port", 587}}}) {
      res = req("PATCH", path, change);
      EXPECT_EQ(res.status, 400) << change.dump();
      EXPECT_EQ(test::body_json(res)["detail"], "更改服务器或端口时，请在同一次保存中重新输入密码");
    }
    EXPECT_EQ(stub.connections(), 0);
    auto stored = c.one("SELECT imap_server, imap_port, smtp_port FROM accounts WHERE id = ?", {id});
    EXPECT_EQ(stored->text("imap_server"), "localhost");
    EXPECT_EQ(stored->integer("imap_port"), env().imaps_port());
    // Values equal to the stored ones are no change.
    res = req("PATCH", path, Json{{"imap_server", " localhost "}, {"imap_port", env().imaps_port()}});
    EXPECT_EQ(res.status, 200) << res.body;
  }

  // Another SMTP port with the password: a login with the unchanged IMAP values; the mail stays.
  res = req("PATCH", path, Json{{"smtp_port", 587}, {"password", "pw-" + user}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::body_json(res)["account"]["smtp_port"], 587);
  EXPECT_EQ(c.scalar("SELECT id FROM emails"), first_id);

  // The same server on another port is another mailbox as far as we know: the
  // stored mail, positions and folder tree go, and a new sync fetches it again.
  c.run("INSERT INTO folders(account_id, name) VALUES(?, 'Old server only')", {id});
  test::TcpRelay relay("127.0.0.1", env().imaps_port());
  res = req("PATCH", path, Json{{"imap_port", relay.port()}, {"password", "pw-" + user}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::body_json(res)["account"]["imap_port"], relay.port());
  EXPECT_EQ(test::body_json(res)["account"]["status"], "ok");
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails"), 1);
  EXPECT_NE(c.scalar("SELECT id FROM emails"), first_id);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM folders WHERE name = 'Old server only'"), 0);
  EXPECT_GE(relay.connections(), 2);  // the login test and the sync
}
