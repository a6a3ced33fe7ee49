// The connection check of the account forms and the connection-security
// choice, against the test environment's Dovecot (IMAPS and IMAP with
// STARTTLS) and SMTP sink (implicit TLS and STARTTLS, both on unusual ports):
// "自动" finds the right mode without waiting out a time-out, a chosen mode is
// used as chosen, SMTP is checked as sending will use it and named when only
// it fails, and a separate SMTP user name logs in.
#include <gtest/gtest.h>

#include <chrono>

#include "integration/sync/sync_fixture.hpp"
#include "mail/smtp.hpp"
#include "mailbox/account_admin.hpp"

using namespace velmo;
using mail::Security;

namespace {

class ConnectionSecurity : public test::SyncServerTest {
 protected:
  mail::imap::ImapOptions imap_options() const {
    mail::imap::ImapOptions o;
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return o;
  }
  mail::SmtpOptions smtp_options() const {
    mail::SmtpOptions o;
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return o;
  }
};

}  // namespace

TEST_F(ConnectionSecurity, AutomaticAndChosenModesOnBothProtocols) {
  struct Case {
    const char* what;
    int imap_port;
    Security imap;
    int smtp_port;
    Security smtp;
    bool ok;
    bool imap_ok;
    const char* detail_has;
  } cases[] = {
      {"IMAPS, SMTP on a non-465 implicit-TLS port, both automatic", env().imaps_port(), Security::automatic,
       env().smtps_port(), Security::automatic, true, true, "IMAP 与 SMTP 登录成功"},
      {"IMAP on the STARTTLS port, SMTP submission, both automatic", env().imap_starttls_port(), Security::automatic,
       env().submission_port(), Security::automatic, true, true, "IMAP 与 SMTP 登录成功"},
      {"both chosen: STARTTLS", env().imap_starttls_port(), Security::starttls, env().submission_port(),
       Security::starttls, true, true, "IMAP 与 SMTP 登录成功"},
      {"both chosen: SSL/TLS", env().imaps_port(), Security::ssl, env().smtps_port(), Security::ssl, true, true,
       "IMAP 与 SMTP 登录成功"},
      {"SSL/TLS chosen for a STARTTLS port", env().imap_starttls_port(), Security::ssl, env().smtps_port(),
       Security::ssl, false, false, ""},
      {"SSL/TLS chosen for the SMTP STARTTLS port", env().imaps_port(), Security::automatic, env().submission_port(),
       Security::ssl, false, true, "SMTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = env().new_user("sec");
    mail::MailConfig cfg = env().config(user);
    cfg.imap_port = c.imap_port;
    cfg.imap_security = c.imap;
    cfg.smtp_port = c.smtp_port;
    cfg.smtp_security = c.smtp;
    const auto started = std::chrono::steady_clock::now();
    const mailbox::AccountCheck check = mailbox::check_account(cfg, imap_options(), smtp_options());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(check.ok, c.ok) << check.detail;
    EXPECT_EQ(check.imap_ok, c.imap_ok) << check.detail;
    EXPECT_NE(check.detail.find(c.detail_has), std::string::npos) << check.detail;
    // Never the 30 s of a client waiting for a greeting that a TLS server does not send.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST_F(ConnectionSecurity, OnlySmtpFailingIsNamedAndASeparateSmtpUserLogsIn) {
  const std::string user = env().new_user("smtpfail");
  mail::MailConfig cfg = env().config(user);
  cfg.smtp_port = env().smtps_port();
  // The SMTP login name differs from the address, so with the IMAP password
  // the SMTP login is refused while IMAP passes.
  cfg.smtp_username = "someone-else";
  const mailbox::AccountCheck refused = mailbox::check_account(cfg, imap_options(), smtp_options());
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.imap_ok);
  EXPECT_NE(refused.detail.find("IMAP 登录成功，但 SMTP 发信检查未通过：发信服务器拒绝登录"), std::string::npos)
      << refused.detail;
  EXPECT_NE(refused.detail.find("535"), std::string::npos) << refused.detail;  // the server's own words

  // The separate user name is the one SMTP logs in with.
  const std::string login = "sender-" + test::unique_token();
  mail::MailConfig other = cfg;
  other.smtp_username = login;
  other.password = "pw-" + login;
  EXPECT_NO_THROW(mail::check_smtp_login(other, smtp_options()));
  other.smtp_username.clear();
  EXPECT_THROW(mail::check_smtp_login(other, smtp_options()), mail::SmtpError);
}
