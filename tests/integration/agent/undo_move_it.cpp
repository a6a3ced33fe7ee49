// Undoing an agent's archive against the real Dovecot: the message goes back to
// the folder it came from on the server first, then its row follows with the
// new UID; an item whose row is gone is skipped, named, and noted in the record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/actions.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/mail_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"

using namespace velmo;

namespace {

// Plays an archive by hand and then undoes it, so each side of the undo can be compared with known
// values. The fixture gives the test an empty database in a temporary directory and opens IMAP
// sessions to the server. The test moves one message, writes the account, email and action rows
// that describe the move, and calls agent::undo_action with the action's id. It then reads the
// server and the database again, which must agree on folder and UID.
class AgentUndoMove : public test::MailServerTest {
 protected:
  void SetUp() override {
    test::MailServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    db::close_all_conns();
    dir_ = std::make_unique<test::TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
  }
  void TearDown() override {
    // Runs before dir_ deletes the directory, which happens later, when the fixture object is
    // destroyed.
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  std::unique_ptr<mail::imap::ImapSession> open(const std::string& user) {
    mail::imap::ImapOptions o;
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return mail::imap::connect_imap(env().config(user), o);
  }
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(AgentUndoMove, ArchivedMessageGoesBackToItsFolder) {
  std::string user = env().new_user("undo");
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(email, imap_server, imap_port) VALUES(?, 'localhost', ?)", {user, env().imaps_port()});
  long long account = c.last_insert_id();
  // The secret's name contains the account id, so it can only be stored after the insert.
  security::set_secret("account_pwd:" + std::to_string(account), "pw-" + user);

  auto s = open(user);
  test::create_folder(*s, "Archived");
  long long inbox_uid = test::append_messages(*s, "INBOX", {test::sample_message("归档后撤销")}).front();
  // What the archive tool did: moved on the server, then the row.
  auto archived_uid = mail::imap::move_email(*s, "INBOX", inbox_uid, "Archived");
  ASSERT_TRUE(archived_uid.has_value());
  c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email, archived_local) VALUES(?, 'Archived', ?, 's', 'a@b', 1)",
        {account, *archived_uid});
  long long email = c.last_insert_id();
  // Only one email row exists, so id email + 100 is certain to be missing.
  Json undo = Json::array({Json{{"id", email}, {"account_id", account}, {"from_folder", "INBOX"}, {"from_uid", inbox_uid}},
                           Json{{"id", email + 100}, {"account_id", account}, {"from_folder", "INBOX"}, {"from_uid", 1}}});
  c.run("INSERT INTO ai_actions(account_id, tool, status, undo_json) VALUES(?, 'archive_emails', 'executed', ?)",
        {account, dump_json(undo)});
  long long action = c.last_insert_id();

  Json out = agent::undo_action(action);
  EXPECT_EQ(out["undone"], 1);
  EXPECT_EQ(out["missing"], Json::array({email + 100}));
  auto row = c.one("SELECT folder, uid, archived_local FROM emails WHERE id = ?", {email});
  EXPECT_EQ(row->text("folder"), "INBOX");
  EXPECT_EQ(row->integer("archived_local"), 0);
  auto check = open(user);
  EXPECT_EQ(test::all_uids(*check, "Archived"), std::vector<long long>{});
  // Compared with the row's UID rather than inbox_uid: IMAP does not reuse UIDs, so the returned
  // message has a new one.
  EXPECT_EQ(test::all_uids(*check, "INBOX"), std::vector<long long>{row->integer("uid")});
  auto rec = c.one("SELECT status, error FROM ai_actions WHERE id = ?", {action});
  // One missing item does not keep the action from counting as undone.
  EXPECT_EQ(rec->text("status"), "undone");
  EXPECT_EQ(rec->text("error"), "撤销时有 1 封邮件已不在本地，未能移回");
}

}  // namespace
