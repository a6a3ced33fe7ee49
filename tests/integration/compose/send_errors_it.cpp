// Send failures as the user reads them, against the real SMTP sink: one
// "发送失败：" and what to check in Chinese, then the server's own words on a
// line of their own; the reason stays on the draft until a send succeeds.
#include <gtest/gtest.h>

#include "compose/drafts.hpp"
#include "compose/outbox.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/accounts.hpp"
#include "security/secret_store.hpp"

using namespace velmo;

namespace {

class SendErrors : public test::SyncServerTest {
 protected:
  long long draft(long long account, const std::string& subject) {
    auto& c = db::get_conn();
    c.run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) "
          "VALUES (?, 'to@example.com', ?, '<p>x</p>', 'editing')",
          {account, subject});
    return c.last_insert_id();
  }
  std::string send(long long id, const mail::SmtpOptions& options) {
    try {
      compose::send_user_draft(id, options);
    } catch (const mail::MailError& e) {
      return e.what();
    }
    return "sent";
  }
  mail::SmtpOptions direct() const {
    mail::SmtpOptions o;
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return o;
  }
};

}  // namespace

TEST_F(SendErrors, TransportFailuresReadAsWhatToCheckWithTheServersWords) {
  const std::string user = env().new_user("senderr");
  const long long account = add_account(user);
  auto& c = db::get_conn();
  c.run("UPDATE accounts SET smtp_port = ? WHERE id = ?", {env().smtps_port(), account});

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string first_line;
    std::string detail_has;
  } cases[] = {
      {"password refused",
       [&] { security::set_secret("account_pwd:" + std::to_string(account), "wrong"); },
       "发送失败：发信服务器拒绝登录：请检查 SMTP 用户名与密码（多数服务商要求使用授权码/应用密码，而非网页登录密码）",
       "535"},
      {"nothing listens on the port",
       [&] {
         security::set_secret("account_pwd:" + std::to_string(account), "pw-" + user);
         c.run("UPDATE accounts SET smtp_port = 1 WHERE id = ?", {account});
       },
       "发送失败：无法连接发信服务器 localhost:1，请检查服务器地址、端口与网络", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    t.arrange();
    const long long id = draft(account, "失败 " + test::unique_token());
    const std::string error = send(id, direct());
    const size_t line_end = error.find('\n');
    ASSERT_NE(line_end, std::string::npos) << error;
    EXPECT_EQ(error.substr(0, line_end), t.first_line);
    EXPECT_TRUE(error.substr(line_end + 1).starts_with("服务器返回：")) << error;
    EXPECT_NE(error.find(t.detail_has, line_end), std::string::npos) << error;
    EXPECT_EQ(error.find("发送失败：", 1), std::string::npos) << error;  // said once
    // Kept on the draft, which is otherwise as it was.
    const compose::Draft kept = compose::get_draft(id);
    EXPECT_EQ(kept.send_error, std::optional<std::string>(error));
    EXPECT_EQ(kept.status, "editing");
  }

  // Once a send succeeds the reason goes.
  c.run("UPDATE accounts SET smtp_port = ? WHERE id = ?", {env().smtps_port(), account});
  const long long id = draft(account, "重试 " + test::unique_token());
  c.run("UPDATE user_drafts SET send_error = 'old' WHERE id = ?", {id});
  ASSERT_EQ(send(id, direct()), "sent");
  EXPECT_EQ(compose::get_draft(id).send_error, std::nullopt);
}
