// Sending stored drafts against the real Dovecot and SMTP sink: a threaded
// reply with Bcc and attachments, the answered message marked read on the
// server, the Sent copy, contacts collected; refusals that leave the draft as
// it was.
#include <gtest/gtest.h>

#include "compose/outbox.hpp"
#include "contacts/contacts.hpp"
#include "db/connection.hpp"
#include "mail/accounts.hpp"
#include "mail/imap/client.hpp"
#include "mail/mime.hpp"
#include "sync/sync_engine.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "util/json.hpp"

using namespace velmo;

namespace {

class Outbox : public test::SyncServerTest {
 protected:
  long long draft(long long account_id, const std::string& to, const std::string& subject,
                  std::optional<long long> reply_to = {}, const std::string& status = "editing") {
    auto& c = db::get_conn();
    c.run("INSERT INTO user_drafts(account_id, mode, in_reply_to, to_addrs, cc_addrs, bcc_addrs, subject, body_html, "
          "status) VALUES (?, ?, ?, ?, 'cc@example.com', '\"密送\" <secret@example.com>', ?, '<p>你好<b>世界</b></p>', ?)",
          {account_id, reply_to ? "reply" : "new", reply_to, to, subject, status});
    return c.last_insert_id();
  }
  // Stored as uploads are: the file named "{n}_" + the uploaded name.
  void attach(long long draft_id, const std::string& name, const std::string& bytes) {
    auto dir = compose::draft_dir(draft_id);
    std::filesystem::create_directories(dir);
    const auto path = dir / (std::to_string(++stored_) + "_" + name);
    test::write_text(path, bytes);
    db::get_conn().run("INSERT INTO user_draft_attachments(draft_id, filename, size, path) VALUES (?, ?, ?, ?)",
                       {draft_id, name, static_cast<long long>(bytes.size()), path.string()});
  }
  int stored_ = 0;
  mail::SmtpOptions smtp(const std::string& user) const { return env().smtp_options(env().config(user)); }
  std::string status(long long draft_id) {
    return db::get_conn().one("SELECT status FROM user_drafts WHERE id = ?", {draft_id})->text("status");
  }
  std::string send_error(long long draft_id, const std::string& user) {
    try {
      compose::send_user_draft(draft_id, smtp(user));
    } catch (const mail::MailError& e) {
      return e.code() + ": " + e.what();
    }
    return "sent";
  }
};

std::string headers(const std::string& m) { return m.substr(0, m.find("\r\n\r\n")); }

}  // namespace

TEST_F(Outbox, ThreadedReplyReachesTheSinkAndTheServer) {
  const std::string user = env().new_user("outbox");
  const long long account = add_account(user);
  test::TestMail original{.subject = "报价"};
  load(user, "INBOX", {test::make_message(original)});
  ASSERT_TRUE(sync::sync_account(account)["ok"]);
  auto answered = db::get_conn().one("SELECT id, message_id, uid FROM emails WHERE subject = '报价'");
  ASSERT_TRUE(answered);
  ASSERT_FALSE(answered->text("message_id").empty());

  const std::string marker = test::unique_token();
  const long long id = draft(account, "\"Doe, John\" <john@example.com>", "Re: 报价 " + marker, answered->integer("id"));
  const std::string binary("\x00\x01\xff\xfe\r\n\x89PNG", 10);
  attach(id, "图表 2026.png", binary);
  attach(id, "gone.txt", "x");
  std::filesystem::remove(compose::draft_dir(id) / "2_gone.txt");  // skipped silently

  ASSERT_EQ(send_error(id, user), "sent");
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  const Json meta = Json::parse(record->meta);
  EXPECT_EQ(meta["rcpt_tos"], Json::parse(R"(["john@example.com", "cc@example.com", "secret@example.com"])"));
  const std::string head = headers(record->message);
  EXPECT_EQ(head.find("secret@example.com"), std::string::npos);
  EXPECT_NE(head.find("In-Reply-To: " + answered->text("message_id")), std::string::npos);
  EXPECT_NE(head.find("References: " + answered->text("message_id")), std::string::npos);
  const mail::ParsedMessage got = mail::parse_message(record->message);
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_EQ(got.attachments[0].filename, "图表 2026.png");
  EXPECT_NE(got.body_text.find("你好世界"), std::string::npos);
  // The editor's preview is exactly the HTML part that went out.
  EXPECT_EQ(got.body_html, compose::outgoing_html("<p>你好<b>世界</b></p>"));

  EXPECT_EQ(status(id), "sent");
  EXPECT_FALSE(std::filesystem::exists(compose::draft_dir(id)));
  EXPECT_EQ(db::get_conn().scalar("SELECT is_read FROM emails WHERE id = ?", {answered->integer("id")}), 1);
  auto session = imap(user);
  auto flags = mail::imap::search_flag_uids(*session, "INBOX");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->unread.contains(answered->integer("uid")));
  auto sent_folder = mail::imap::find_sent_folder(*session);
  ASSERT_TRUE(sent_folder);
  EXPECT_FALSE(sync::search_uids(*session, *sent_folder, "ALL").empty());

  EXPECT_EQ(contacts::contact_rows("john@example.com").at(0).name, "Doe, John");
  EXPECT_EQ(contacts::contact_rows("secret@example.com").at(0).name, "密送");

  EXPECT_EQ(send_error(id, user), "state: 该草稿已发送或已丢弃");
}

TEST_F(Outbox, RefusalsLeaveTheDraftAsItWas) {
  const std::string user = env().new_user("refuse");
  const long long account = add_account(user);
  const long long blank = draft(account, " ;, ; ", "x");
  EXPECT_EQ(send_error(blank, user), "no_recipient: 收件人不能为空");
  EXPECT_EQ(status(blank), "editing");

  // A reply to a message deleted locally goes out without threading headers.
  const std::string marker = test::unique_token();
  const long long orphan = draft(account, "a@example.com", "孤儿 " + marker, 987654, "scheduled");
  ASSERT_EQ(send_error(orphan, user), "sent");
  auto record = env().sink_find(marker);
  ASSERT_TRUE(record);
  EXPECT_EQ(headers(record->message).find("In-Reply-To"), std::string::npos);

  // The server refuses the login: the scheduled draft stays scheduled, with its attachment.
  const long long refused_account = add_account(env().new_user("refused"), "wrong-password");
  const long long refused = draft(refused_account, "a@example.com", "拒绝", {}, "scheduled");
  attach(refused, "a.txt", "附件");
  const std::string error = send_error(refused, user);
  EXPECT_TRUE(error.starts_with("send_failed: 发送失败：")) << error;
  EXPECT_EQ(status(refused), "scheduled");
  EXPECT_TRUE(std::filesystem::exists(
      db::get_conn().one("SELECT path FROM user_draft_attachments WHERE draft_id = ?", {refused})->text("path")));
}

// The same draft goes out over both kinds of TLS the sink offers: implicit TLS
// on the 465-style port, STARTTLS on the submission port; either way
// authenticated as the account and with the envelope the draft asks for.
TEST_F(Outbox, SendsOverImplicitTlsAndStarttls) {
  struct Case {
    const char* what;
    int account_port;  // what the account stores: 465 means TLS from the first byte
    int sink_port;     // where the sink really listens
  };
  const std::vector<Case> cases = {{"implicit TLS", 465, env().smtps_port()},
                                   {"STARTTLS", 587, env().submission_port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = env().new_user("tls");
    const long long account = add_account(user);
    db::get_conn().run("UPDATE accounts SET smtp_port = ? WHERE id = ?", {c.account_port, account});
    const std::string marker = test::unique_token();
    const long long id = draft(account, "to@example.com", "TLS " + marker);
    mail::SmtpOptions options = smtp(user);
    options.connect_to = std::make_pair(std::string("localhost"), c.sink_port);
    ASSERT_EQ([&] {
      try {
        compose::send_user_draft(id, options);
      } catch (const mail::MailError& e) {
        return e.code() + ": " + e.what();
      }
      return std::string("sent");
    }(), "sent");
    auto record = env().sink_find(marker);
    ASSERT_TRUE(record);
    const Json meta = Json::parse(record->meta);
    EXPECT_EQ(meta["port"], c.sink_port);
    EXPECT_EQ(meta["tls"], true);
    EXPECT_EQ(meta["auth_user"], user);
    EXPECT_EQ(meta["mail_from"], user);
    EXPECT_EQ(meta["rcpt_tos"], Json::parse(R"(["to@example.com", "cc@example.com", "secret@example.com"])"));
    EXPECT_EQ(status(id), "sent");
  }
}

// What became of a message shows on the server for every client: a sent reply
// leaves \Answered (and \Seen) on the message it answers, a sent forward
// leaves $Forwarded on the one it passed on, without threading headers and
// without marking it read. Both flags are kept locally and follow the server.
TEST_F(Outbox, RepliesAndForwardsLeaveTheirFlagsOnTheServer) {
  const std::string user = env().new_user("flags");
  const long long account = add_account(user);
  load(user, "INBOX", {test::make_message({.subject = "问一下"}), test::make_message({.subject = "传一下"})});
  ASSERT_TRUE(sync::sync_account(account)["ok"]);
  auto& c = db::get_conn();
  const auto asked = c.one("SELECT id, uid FROM emails WHERE subject = '问一下'");
  const auto passed = c.one("SELECT id, uid FROM emails WHERE subject = '传一下'");
  ASSERT_TRUE(asked && passed);

  const std::string reply_marker = test::unique_token();
  ASSERT_EQ(send_error(draft(account, "a@example.com", "Re: 问一下 " + reply_marker, asked->integer("id")), user), "sent");
  const std::string forward_marker = test::unique_token();
  const long long forward = draft(account, "b@example.com", "Fwd: 传一下 " + forward_marker, passed->integer("id"));
  c.run("UPDATE user_drafts SET mode = 'forward' WHERE id = ?", {forward});
  ASSERT_EQ(send_error(forward, user), "sent");

  auto record = env().sink_find(forward_marker);
  ASSERT_TRUE(record);
  EXPECT_EQ(headers(record->message).find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(c.scalar("SELECT is_read FROM emails WHERE id = ?", {passed->integer("id")}), 0);

  auto session = imap(user);
  session->select("INBOX");
  std::map<long long, std::set<std::string>> flags;
  for (const auto& m : mail::imap::fetch_uids_parsed(*session, {asked->integer("uid"), passed->integer("uid")})) {
    flags[m.uid] = m.flags;
  }
  EXPECT_TRUE(flags[asked->integer("uid")].contains("\\Answered"));
  EXPECT_TRUE(flags[asked->integer("uid")].contains("\\Seen"));
  EXPECT_FALSE(flags[asked->integer("uid")].contains("$Forwarded"));
  EXPECT_TRUE(flags[passed->integer("uid")].contains("$Forwarded"));
  EXPECT_FALSE(flags[passed->integer("uid")].contains("\\Seen"));
  // The list shows both at once, and what another client changes comes back
  // with the next sync.
  auto marks = [&](long long id) {
    auto r = c.one("SELECT answered, forwarded FROM emails WHERE id = ?", {id});
    return std::pair<long long, long long>(r->integer("answered"), r->integer("forwarded"));
  };
  EXPECT_EQ(marks(asked->integer("id")), std::make_pair(1LL, 0LL));
  EXPECT_EQ(marks(passed->integer("id")), std::make_pair(0LL, 1LL));
  mail::imap::set_flag(*session, "INBOX", asked->integer("uid"), "\\Answered", false);
  mail::imap::set_flag(*session, "INBOX", passed->integer("uid"), "\\Answered", true);
  ASSERT_TRUE(sync::sync_account(account)["ok"]);
  EXPECT_EQ(marks(asked->integer("id")), std::make_pair(0LL, 0LL));
  EXPECT_EQ(marks(passed->integer("id")), std::make_pair(1LL, 1LL));
}
