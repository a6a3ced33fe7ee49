// Account handles without a server: errors, credentials, address splitting.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "http/error_mapping.hpp"
#include "mail/accounts.hpp"
#include "security/secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

// Exercises account rows and their credentials on a freshly migrated database, with no mail server
// involved. Tests insert a row through add_account, then store a secret under a key built from the
// returned id: "account_pwd:" for password accounts, "oauth_token:" for OAuth ones. load_account
// joins the two into a handle, and code_of turns its failures into comparable text. The base SetUp
// has to run before migrate().
class AccountsTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
  }
  // Both host names are fixed, so a test that needs a missing host has to update the row
  // afterwards.
  long long add_account(const std::string& email, int smtp_port, const std::string& auth_type = "password") {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, imap_port, smtp_server, smtp_port, auth_type) "
          "VALUES(?, 'imap.example.com', 993, 'smtp.example.com', ?, ?)",
          {email, smtp_port, auth_type});
    return c.last_insert_id();
  }
};

// Joins code and message so that one comparison covers both. An exception of another type is not
// caught here.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const MailError& e) {
    return e.code() + ": " + e.what();
  }
  return "no error";
}

}  // namespace

TEST(MailErrors, StatusTable) {
  struct Case {
    const char* code;
    int status;
  } cases[] = {{"not_found", 404},   {"missing_credential", 400}, {"oauth_error", 400}, {"smtp_missing", 400},
               {"state", 400},       {"no_recipient", 400},       {"send_failed", 502}, {"server", 502},
               {"anything", 502}};
  // The last row uses a code with no meaning of its own and still expects 502, the same status as
  // send_failed and server.
  for (const auto& c : cases) {
    MailError e(c.code, "消息");
    EXPECT_EQ(http::error_status(e), c.status) << c.code;
    EXPECT_EQ(e.message(), "消息");
  }
}

TEST(MailErrors, SplitAddresses) {
  // Semicolon and comma both separate, pieces are trimmed, and the blank piece between the two
  // commas is dropped.
  EXPECT_EQ(split_addresses("a@x.org; b@x.org, ,c@x.org"), (std::vector<std::string>{"a@x.org", "b@x.org", "c@x.org"}));
  EXPECT_EQ(split_addresses(" 张三 <z@x.org> ;"), (std::vector<std::string>{"张三 <z@x.org>"}));
  EXPECT_TRUE(split_addresses("").empty());
  EXPECT_TRUE(split_addresses(" ; , ").empty());
}

TEST_F(AccountsTest, LoadAccountAndCredentials) {
  long long pw = add_account("pw@example.com", 0);
  long long oauth = add_account("oauth@example.com", 587, "oauth2");

  EXPECT_EQ(code_of([] { load_account(9999); }), "not_found: 账号不存在");
  EXPECT_FALSE(has_credentials(9999));
  // The row exists but has no secret yet, so the error differs from the one for an unknown id.
  EXPECT_EQ(code_of([&] { load_account(pw); }), "missing_credential: 缺少密码凭证，请在 设置-账号 中重新保存授权码");
  EXPECT_FALSE(has_credentials(pw));

  security::set_secret("account_pwd:" + std::to_string(pw), "授权码-1");
  EXPECT_TRUE(has_credentials(pw));
  AccountHandle h = load_account(pw);
  EXPECT_EQ(h.id(), pw);
  EXPECT_EQ(h.row.text("email"), "pw@example.com");
  EXPECT_EQ(h.cfg.email, "pw@example.com");
  EXPECT_EQ(h.cfg.password, "授权码-1");
  EXPECT_EQ(h.cfg.imap_server, "imap.example.com");
  EXPECT_EQ(h.cfg.smtp_port, 465);  // 0 in the row
  EXPECT_FALSE(h.cfg.access_token);

  // OAuth accounts: credentials are the stored token record.
  EXPECT_FALSE(has_credentials(oauth));
  security::set_secret("oauth_token:" + std::to_string(oauth), R"({"access_token":"t"})");
  EXPECT_TRUE(has_credentials(oauth));
  // A stored record is enough for has_credentials, yet loading still fails with this one. Only the
  // 12 characters of the code and its colon are compared, which leaves the message free.
  EXPECT_EQ(code_of([&] { load_account(oauth); }).substr(0, 12), "oauth_error:");
}

TEST_F(AccountsTest, SendWithoutSmtpServer) {
  long long id = add_account("pw@example.com", 465);
  db::get_conn().run("UPDATE accounts SET smtp_server = '' WHERE id = ?", {id});
  // Without a password load_account would throw missing_credential first, and send_message would
  // not be reached.
  security::set_secret("account_pwd:" + std::to_string(id), "x");
  OutgoingMail mail;
  mail.to = {"a@example.com"};
  EXPECT_EQ(code_of([&] { send_message(load_account(id), mail); }), "smtp_missing: 该账号未配置 SMTP 服务器");
}
