// Sending against the real SMTP sink: implicit TLS and STARTTLS, the envelope
// and the Bcc rule, replies and attachments, authentication failures.
#include <gtest/gtest.h>

#include "mail/mime.hpp"
#include "mail/smtp.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"
#include "util/json.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

// Each test sends the message built here with a marker of its own and looks the delivery up in the
// sink by that marker, so records of other sends do not get in the way.
class Smtp : public test::MailServerTest {
 protected:
  // One recipient per field lets the envelope check tell To, Cc and Bcc apart. The Bcc address
  // appears nowhere else in the message, so a plain text search is enough to detect a leak.
  OutgoingMail mail(const std::string& marker) const {
    OutgoingMail m;
    m.to = {"张三 <to@example.com>"};
    m.cc = {"cc@example.com"};
    m.bcc = {"secret@example.com"};
    m.subject = "测试 " + marker;
    m.body_text = "正文";
    return m;
  }
};

// Cuts at the first blank line, so text in the body cannot satisfy a header check. Without a blank
// line, find gives npos and the whole message is returned.
std::string headers(const std::string& message) { return message.substr(0, message.find("\r\n\r\n")); }

}  // namespace

TEST_F(Smtp, ImplicitTlsAndStartTls) {
  std::string user = env().new_user("smtp");
  // Port 465 selects TLS from the first byte and the submission port STARTTLS. The sink does not
  // listen on 465 itself: for that case it must report smtps_port().
  for (int port : {465, env().submission_port()}) {
    MailConfig cfg = env().config(user);
    cfg.smtp_port = port;
    std::string marker = test::unique_token();
    SentMessage sent = send_email(cfg, mail(marker), env().smtp_options(cfg));
    auto record = env().sink_find(marker);
    ASSERT_TRUE(record) << port;
    Json meta = Json::parse(record->meta);
    EXPECT_EQ(meta["port"], port == 465 ? env().smtps_port() : port);
    EXPECT_EQ(meta["tls"], true);
    EXPECT_EQ(meta["auth_user"], user);
    EXPECT_EQ(meta["mail_from"], user);
    // The envelope holds bare addresses in the order To, Cc, Bcc; the display name of the first
    // recipient is dropped.
    EXPECT_EQ(meta["rcpt_tos"], Json::parse(R"(["to@example.com", "cc@example.com", "secret@example.com"])"));
    // The recipients never see the Bcc header; the returned copy keeps it.
    EXPECT_EQ(record->message.find("secret@example.com"), std::string::npos);
    // wire() must match the delivered bytes exactly, while raw still has the Bcc header.
    EXPECT_EQ(record->message, sent.wire());
    EXPECT_NE(headers(sent.raw).find("Bcc: secret@example.com"), std::string::npos);
    EXPECT_EQ(parse_message(record->message).subject, "测试 " + marker);
  }
}

TEST_F(Smtp, ReplyWithAttachments) {
  test::TempDir dir;
  // Four bytes do not make a spreadsheet, so the content type expected below has to come from the
  // .xlsx name.
  test::write_text(dir.path() / "报价单.xlsx", std::string("PK\x03\x04", 4));
  MailConfig cfg = env().config(env().new_user("reply"));
  std::string marker = test::unique_token();
  OutgoingMail m = mail(marker);
  m.in_reply_to = "<original@example.com>";
  m.body_html = "<p>正文</p>";
  m.attachment_paths = {(dir.path() / "报价单.xlsx").string()};
  send_email(cfg, m, env().smtp_options(cfg));
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  ParsedMessage got = parse_message(record->message);
  EXPECT_EQ(got.body_text, "正文");
  EXPECT_EQ(got.body_html, "<p>正文</p>");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_EQ(got.attachments[0].filename, "报价单.xlsx");
  EXPECT_EQ(got.attachments[0].content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_NE(headers(record->message).find("In-Reply-To: <original@example.com>"), std::string::npos);
  // The test sets only in_reply_to; References is derived from it.
  EXPECT_NE(headers(record->message).find("References: <original@example.com>"), std::string::npos);
}

TEST_F(Smtp, Xoauth2) {
  MailConfig alice = env().config("alice");
  // With the password gone, the send can succeed only through the access token.
  alice.password.clear();
  alice.access_token = "ya29.test-token-alice";
  std::string marker = test::unique_token();
  send_email(alice, mail(marker), env().smtp_options(alice));
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  EXPECT_EQ(Json::parse(record->meta)["auth_user"], "alice");

  alice.access_token = "ya29.revoked";
  try {
    send_email(alice, mail(test::unique_token()), env().smtp_options(alice));
    ADD_FAILURE();
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), SmtpError::Kind::auth) << e.what();
  }
}

TEST_F(Smtp, FailuresAreClassified) {
  MailConfig cfg = env().config(env().new_user("fail"));
  MailConfig bad_password = cfg;
  bad_password.password = "wrong";
  MailConfig refused = cfg;
  // Relies on nothing listening five ports above the sink's TLS port.
  refused.smtp_port = env().smtps_port() + 5;
  MailConfig wrong_name = cfg;
  wrong_name.smtp_server = "wrong.example";
  SmtpOptions to_local = env().smtp_options(cfg);
  // The TCP connection goes to the local sink while smtp_server keeps the wrong name, so the send
  // gets as far as the certificate check instead of failing at name lookup.
  to_local.connect_to = std::make_pair(std::string("127.0.0.1"), env().smtps_port());
  // 465 speaks TLS from the first byte, every other port STARTTLS: a server
  // that does not offer it fails the send.
  MailConfig plain = cfg;
  // Both IMAP ports are taken to be shifted by the same offset: an imaps_port() of 10993 would
  // give 10143.
  plain.smtp_port = env().imaps_port() - 993 + 143;  // Dovecot's IMAP port: no SMTP, no STARTTLS
  SmtpOptions fast = env().smtp_options(plain);
  fast.timeout = std::chrono::seconds(2);
  struct Case {
    const char* name;
    MailConfig cfg;
    SmtpOptions options;
    SmtpError::Kind kind;
  } cases[] = {
      {"wrong password", bad_password, env().smtp_options(bad_password), SmtpError::Kind::auth},
      {"nothing listening", refused, env().smtp_options(refused), SmtpError::Kind::connection},
      {"certificate for another name", wrong_name, to_local, SmtpError::Kind::tls},
      {"not an SMTP server", plain, fast, SmtpError::Kind::connection},
  };
  // Each case differs from a working setup in one respect, so the reported kind can be traced to
  // that cause. An exception other than SmtpError is not caught here and ends the test.
  for (const auto& c : cases) {
    try {
      send_email(c.cfg, mail(test::unique_token()), c.options);
      ADD_FAILURE() << c.name;
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}
