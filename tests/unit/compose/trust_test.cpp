// Whom mail may reach unattended: only addresses the user wrote to from the
// draft's own account, or contacts the user made by hand. Everything a
// sender, the agent or an API key can put into the database is no trust.
#include <gtest/gtest.h>

#include "compose/trust.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;

namespace {

class Trust : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'me@home.example', 'imap.invalid'), "
          "(2, 'work@corp.example', 'imap.invalid')");
    c.run("INSERT INTO folders(account_id, name, special_use) VALUES(1, 'Gesendet', 'sent')");
    // Received mail: sender and recipients are the sender's to choose.
    mail(1, "INBOX", "mallory@evil.test", R"(["Cc Victim <cc-only@evil.test>"])");
    // The user's own sent mail of account 1, under a localised name and a plain one.
    mail(1, "Gesendet", "me@home.example", R"(["Jane Smith <jsmith@mail.example>"])");
    mail(1, "Sent", "me@home.example", R"(["colleague@corp.example"])");
    mail(2, "Sent", "work@corp.example", R"(["boss@corp.example"])");
    c.run("INSERT INTO contacts(account_id, email, source) VALUES(NULL, 'friend@example.com', 'user'), "
          "(1, 'collected@x.example', 'collected'), (NULL, 'planted@x.example', 'agent'), "
          "(NULL, 'keyed@x.example', 'api'), (1, 'legacy@x.example', 'auto')");
    c.run("INSERT INTO user_drafts(account_id, to_addrs, cc_addrs, status) VALUES(1, 'a@x.org', 'velmo-cc@x.org', "
          "'sent'), (1, 'unsent@x.org', '', 'pending_review')");
  }
  void mail(long long account, const char* folder, const char* sender, const char* recipients) {
    static long long uid = 0;
    db::get_conn().run("INSERT INTO emails(account_id, folder, uid, sender_email, recipients) VALUES(?, ?, ?, ?, ?)",
                       {account, folder, ++uid, sender, recipients});
  }
  long long draft(long long account, const char* to, const char* cc = "", const char* bcc = "") {
    db::get_conn().run("INSERT INTO user_drafts(account_id, to_addrs, cc_addrs, bcc_addrs, status) "
                       "VALUES(?, ?, ?, ?, 'pending_review')",
                       {account, to, cc, bcc});
    return db::get_conn().last_insert_id();
  }
};

TEST_F(Trust, OnlyTheUsersOwnWritingCounts) {
  struct Case {
    const char* address;
    long long account;
    bool trusted;
  };
  const Case cases[] = {
      {"FRIEND@example.com", 1, true},       // a contact made by hand, for any account
      {"friend@example.com", 2, true},
      {"jsmith@mail.example", 1, true},      // sent mail in the account's sent folder
      {"colleague@corp.example", 1, true},
      {"a@x.org", 1, true},                  // a draft Velmo sent, copies included
      {"velmo-cc@x.org", 1, true},
      {"boss@corp.example", 1, false},       // written to from the other account only
      {"colleague@corp.example", 2, false},
      {"mallory@evil.test", 1, false},       // only ever a sender
      {"cc-only@evil.test", 1, false},       // only named in received mail
      {"collected@x.example", 1, false},     // collected, written by the agent or a key
      {"planted@x.example", 1, false},
      {"keyed@x.example", 1, false},
      {"legacy@x.example", 1, false},
      {"unsent@x.org", 1, false},            // a draft never sent
      {"smith@mail.example", 1, false},      // only a substring of a trusted address
      {"%", 1, false},
      {"_smith@mail.example", 1, false},
      {"", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " @" + std::to_string(c.account));
    EXPECT_EQ(compose::trusted_recipient(c.address, c.account), c.trusted);
  }
}

TEST_F(Trust, ADraftIsJudgedByItsOwnAccountOverEveryAddress) {
  const std::string tail = " 不是用户从该账号写过信或亲手添加的联系人，需用户批准后发送";
  EXPECT_EQ(compose::unattended_send_refusal(draft(1, "Friend <friend@example.com>, jsmith@mail.example")), "");
  EXPECT_EQ(compose::unattended_send_refusal(draft(2, "boss@corp.example")), "");
  // The same address from the other account: account 1 never wrote to it.
  EXPECT_EQ(compose::unattended_send_refusal(draft(1, "boss@corp.example")), "收件人 boss@corp.example" + tail);
  EXPECT_EQ(compose::unattended_send_refusal(draft(1, "friend@example.com", "", "Leak <leak@evil.test>")),
            "收件人 leak@evil.test" + tail);
  EXPECT_EQ(compose::unattended_send_refusal(draft(1, "friend@example.com", "mallory@evil.test")),
            "收件人 mallory@evil.test" + tail);
  long long with_file = draft(1, "friend@example.com");
  db::get_conn().run("INSERT INTO user_draft_attachments(draft_id, filename, path) VALUES(?, 'a.pdf', '/x/a.pdf')",
                     {with_file});
  EXPECT_EQ(compose::unattended_send_refusal(with_file), "带附件的草稿需用户批准后发送");
  EXPECT_EQ(compose::unattended_send_refusal(424242), "");  // the sending path answers a missing draft
}

}  // namespace
