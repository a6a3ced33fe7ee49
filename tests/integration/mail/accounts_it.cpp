// Account handles against the real servers: opening IMAP from a stored
// account, and the one sending path with its Sent copy.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/accounts.hpp"
#include "security/secret_store.hpp"
#include "support/fake_imap_server.hpp"
#include "support/mail_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

// Follows a stored account from its database row and secret to a live IMAP session and a sent
// mail. Each test gets its own data directory and freshly migrated database; add_account() fills
// both stores, load_account() turns the id into a handle, and open_imap() and send_message() work
// from that handle. Sending goes to the SMTP sink, while the Sent copy travels over a separate
// IMAP connection with its own options, which lets the second test swap in a scripted server for
// that part alone.
class Accounts : public test::MailServerTest {
 protected:
  void SetUp() override {
    test::MailServerTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Closed before the directory changes, so that the migrations and later calls open the
    // database under the new path.
    db::close_all_conns();
    dir_ = std::make_unique<test::TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
  }
  void TearDown() override {
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  long long add_account(const std::string& user) {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, imap_port, smtp_server, smtp_port) VALUES(?, 'localhost', ?, "
          "'localhost', ?)",
          {user, env().imaps_port(), env().submission_port()});
    long long id = c.last_insert_id();
    // The key contains the row id, so the insert has to come first: account 3 is stored under
    // "account_pwd:3".
    security::set_secret("account_pwd:" + std::to_string(id), "pw-" + user);
    return id;
  }
  imap::ImapOptions direct() const {
    imap::ImapOptions o;
    // An empty proxy means a direct connection, whatever proxy the machine has configured.
    o.proxy = [] { return std::optional<ProxySettings>(); };
    return o;
  }
  std::unique_ptr<test::TempDir> dir_;
};

}  // namespace

TEST_F(Accounts, SendFilesTheCopyWithBccInSent) {
  std::string user = env().new_user("acct");
  AccountHandle h = load_account(add_account(user));
  auto session = open_imap(h, direct());
  EXPECT_EQ(session->logger().name(), "imap[" + std::to_string(h.id()) + "]");
  session.reset();

  OutgoingMail mail;
  mail.to = {"to@example.com"};
  mail.bcc = {"hidden@example.com"};
  mail.subject = "sent " + test::unique_token();
  mail.body_text = "body";
  SmtpOptions smtp;
  smtp.proxy = [] { return std::optional<ProxySettings>(); };
  SentMessage sent = send_message(h, mail, smtp, direct());
  ASSERT_TRUE(env().sink_find(mail.subject));

  session = open_imap(h, direct());
  session->select("Sent");
  auto filed = imap::fetch_uids_parsed(*session, test::all_uids(*session, "Sent"));
  // The user is new, so exactly one message also proves that the copy was not filed twice.
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].message_id, sent.message_id);
  EXPECT_EQ(filed[0].subject, mail.subject);
  // Fetched again as raw bytes for an exact comparison; PEEK leaves the \Seen flag alone.
  auto fetched = session->run(imap::cmd_uid_fetch(std::to_string(filed[0].uid), "(UID BODY.PEEK[])"));
  std::string raw;
  for (const auto& r : fetched.untagged) {
    if (const auto* f = std::get_if<imap::FetchResponse>(&r); f && f->body) raw = *f->body;
  }
  EXPECT_EQ(raw, sent.raw);  // the Sent copy keeps the Bcc header
  EXPECT_NE(raw.find("Bcc: hidden@example.com"), std::string::npos);
}

TEST_F(Accounts, SendSucceedsWithoutASentFolder) {
  std::string user = env().new_user("nosent");
  AccountHandle h = load_account(add_account(user));
  // LIST offers only INBOX and the script goes straight on to LOGOUT, so an attempt to store a
  // copy would show up as a mismatch.
  test::FakeImapServer peer(env(), {
      "S: * OK [CAPABILITY IMAP4rev1] ready",
      "C: LOGIN",
      "S: {tag} OK logged in",
      "C: LIST",
      "S: * LIST (\\HasNoChildren) \"/\" INBOX",
      "S: {tag} OK done",
      "C: LOGOUT",
      "S: * BYE",
      "S: {tag} OK bye",
  });
  imap::ImapOptions to_peer = direct();
  // Redirects only the IMAP connection; SMTP still uses the server stored with the account.
  to_peer.connect_to = std::make_pair(std::string("127.0.0.1"), peer.port());
  OutgoingMail mail;
  mail.to = {"to@example.com"};
  mail.subject = "nosent " + test::unique_token();
  SmtpOptions smtp;
  smtp.proxy = [] { return std::optional<ProxySettings>(); };
  // An exception here would fail the test: mail that went out counts as sent even when no copy can
  // be filed.
  send_message(h, mail, smtp, to_peer);
  EXPECT_TRUE(env().sink_find(mail.subject));
  peer.wait();
  EXPECT_EQ(peer.mismatch(), "");
}
