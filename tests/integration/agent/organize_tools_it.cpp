// The agent's organising tools against the real Dovecot, the way an approved
// action runs them (execute_action) and takes them back (undo_action): the
// server changes first, the rows follow, one unreachable account only counts
// as failed, and undo restores what the server had.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/actions.hpp"
#include "agent/registry.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/imap/client.hpp"
#include "security/secret_store.hpp"
#include "support/mail_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"

using namespace velmo;

namespace {

// Calls the agent layer directly, without routes or a model. Tests either record an action with
// pending() and run it by id, which allows an undo, or call agent::execute for a tool's raw
// result. Each test has its own data directory, and the server's state is read back through new
// sessions.
class AgentOrganize : public test::MailServerTest {
 protected:
  void SetUp() override {
    test::MailServerTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skipped or failed base must be
    // caught here.
    if (IsSkipped() || HasFatalFailure()) return;
    db::close_all_conns();
    // The old directory's connections are closed by now, so the migrations below open their
    // database in this one.
    dir_ = std::make_unique<test::TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
  }
  void TearDown() override {
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  std::unique_ptr<mail::imap::ImapSession> open(const std::string& user) {
    mail::imap::ImapOptions o;
    // An empty optional means no proxy: the session goes straight to the test server.
    o.proxy = [] { return std::optional<mail::ProxySettings>(); };
    return mail::imap::connect_imap(env().config(user), o);
  }
  // An account row for a fresh Dovecot user (port 0 stands for one that cannot be reached).
  long long account(const std::string& user, int port = 0) {
    // A port of 0, the default, is replaced by the real IMAPS port. Tests that need an unreachable
    // server pass 1 instead. The grants cover read, organize and delete, which the tools used here
    // call for.
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, imap_port, ai_grants) VALUES(?, 'localhost', ?, "
          "'{\"read\":true,\"organize\":true,\"delete\":true}')",
          {user, port ? port : env().imaps_port()});
    long long id = c.last_insert_id();
    // Filed under the new row's id, so the insert has to come first.
    security::set_secret("account_pwd:" + std::to_string(id), "pw-" + user);
    return id;
  }
  // Adds only the database row. Nothing checks that the uid exists on the server, so tests may
  // invent one where no message is needed. The category 'work' is the value the set_category test
  // expects back after its undo.
  long long row(long long account_id, const std::string& folder, long long uid) {
    auto& c = db::get_conn();
    c.run("INSERT INTO emails(account_id, folder, uid, subject, sender_email, category) VALUES(?, ?, ?, 's', 'a@b', 'work')",
          {account_id, folder, uid});
    return c.last_insert_id();
  }
  // Stores the call without running it and returns the action id, which execute_action,
  // load_action and undo_action then take. account_id is also the only account such an action may
  // touch.
  long long pending(long long account_id, const std::string& tool, const Json& args) {
    agent::ActionRecord r;
    r.account_id = account_id;
    r.tool = tool;
    r.args = args;
    r.mode = "approval";
    return agent::record_action(r);
  }
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(AgentOrganize, ArchiveCountsAnUnreachableAccountAsFailedAndUndoBringsMailBack) {
  std::string user = env().new_user("orgarch");
  long long acc = account(user);
  // Port 1 makes the login fail, while the row and its password look like any other account's.
  long long dead = account(env().new_user("orgdead"), 1);
  auto s = open(user);
  auto uids = test::append_messages(*s, "INBOX", {test::sample_message("一"), test::sample_message("二")});
  long long a = row(acc, "INBOX", uids[0]);
  long long b = row(acc, "INBOX", uids[1]);
  // The uid 7 is invented: this account's server is never reached, so no message has to stand
  // behind it.
  long long c = row(dead, "INBOX", 7);

  // The record's own account is the scope: the dead account's row is outside it.
  Json refused = agent::execute_action(pending(acc, "archive_emails", Json{{"ids", {a, b, c}}}), "approve");
  // One row outside the scope refuses the whole call. Rows a and b would have been allowed, yet
  // both messages are still in INBOX.
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["result"]["error"], agent::MSG_OUT_OF_SCOPE_ROWS);
  EXPECT_EQ(test::all_uids(*open(user), "INBOX").size(), 2u);

  // The same three rows with both accounts in scope. Now each account counts for itself: the
  // reachable one archives 2 and the dead one adds 1 failure.
  Json out = agent::execute(std::string("archive_emails"), Json{{"ids", {a, b, c}}}, acc, agent::Scope{acc, dead});
  EXPECT_EQ(out["archived"], 2);
  EXPECT_EQ(out["failed"], 1);
  EXPECT_EQ(agent::summarize_result("archive_emails", out), "已归档 2 封，失败 1");
  // Only messages that really moved get an undo entry, so there are 2 and not 3.
  EXPECT_EQ(out["undo"].size(), 2u);
  EXPECT_TRUE(test::all_uids(*open(user), "INBOX").empty());
  // The account's archive folder (the server may announce its own).
  auto& conn = db::get_conn();
  // The folder name is read from the row and then looked up on the server, which also shows that
  // the two agree.
  std::string archive = conn.one("SELECT folder FROM emails WHERE id = ?", {a})->text("folder");
  EXPECT_NE(archive, "INBOX");
  EXPECT_EQ(test::all_uids(*open(user), archive).size(), 2u);
  // The failed row keeps its folder, because a row only follows a change the server has made.
  EXPECT_EQ(conn.one("SELECT folder FROM emails WHERE id = ?", {c})->text("folder"), "INBOX");

  // Through an approved action, then undone.
  long long d = row(acc, "INBOX", test::append_messages(*open(user), "INBOX", {test::sample_message("三")}).front());
  // A single account this time, so the action's own scope is enough.
  long long action = pending(acc, "archive_emails", Json{{"ids", {d}}});
  Json done = agent::execute_action(action, "approve");
  EXPECT_EQ(done["status"], "executed");
  EXPECT_EQ(done["summary"], "已归档 1 封");
  // The undo data is left out of the result handed back and kept with the stored action, where
  // undo_action finds it.
  EXPECT_FALSE(done["result"].contains("undo"));
  EXPECT_EQ(agent::load_action(action)["undo_json"][0]["from_folder"], "INBOX");
  EXPECT_EQ(agent::undo_action(action)["undone"], 1);
  auto back = conn.one("SELECT folder, uid FROM emails WHERE id = ?", {d});
  EXPECT_EQ(back->text("folder"), "INBOX");
  // Moving back gives the message a new uid, so the row's current value is compared and not the
  // one from the append.
  EXPECT_EQ(test::all_uids(*open(user), "INBOX"), std::vector<long long>{back->integer("uid")});
}

TEST_F(AgentOrganize, FlagsChangeOnTheServerAndUndoRestoresThem) {
  std::string user = env().new_user("orgflag");
  long long acc = account(user);
  auto uids = test::append_messages(*open(user), "INBOX", {test::sample_message("旗")});
  long long id = row(acc, "INBOX", uids[0]);
  auto& conn = db::get_conn();

  // No `read` argument: mark as read.
  long long action = pending(acc, "mark_emails", Json{{"ids", {id}}});
  // Both sides are checked after each step: the flag on the server through search_flag_uids and
  // the column in the row.
  Json out = agent::execute_action(action, "approve");
  EXPECT_EQ(out["summary"], "已标记 1 封");
  EXPECT_TRUE(mail::imap::search_flag_uids(*open(user), "INBOX")->unread.empty());
  EXPECT_EQ(conn.one("SELECT is_read FROM emails WHERE id = ?", {id})->integer("is_read"), 1);
  EXPECT_EQ(agent::undo_action(action)["undone"], 1);
  EXPECT_EQ(mail::imap::search_flag_uids(*open(user), "INBOX")->unread.size(), 1u);
  EXPECT_EQ(conn.one("SELECT is_read FROM emails WHERE id = ?", {id})->integer("is_read"), 0);

  // Run directly, so no action is recorded and nothing can be undone. The star is taken off again
  // by a second call with false.
  Json star = agent::execute("star_emails", Json{{"ids", {id}}, {"star", true}}, acc);
  EXPECT_EQ(agent::summarize_result("star_emails", star), "已更新星标 1 封");
  EXPECT_EQ(mail::imap::search_flag_uids(*open(user), "INBOX")->flagged.size(), 1u);
  agent::execute("star_emails", Json{{"ids", {id}}, {"star", false}}, acc);
  EXPECT_TRUE(mail::imap::search_flag_uids(*open(user), "INBOX")->flagged.empty());
  EXPECT_EQ(conn.one("SELECT starred FROM emails WHERE id = ?", {id})->integer("starred"), 0);

  // An account whose server cannot be reached fails the whole call; no row changes.
  long long dead = account(env().new_user("orgflagdead"), 1);
  long long other = row(dead, "INBOX", 3);
  // Archiving counts a dead account as failed and carries on, but here the result is a single
  // error. The undo above left id unread, so a 0 in is_read shows that the reachable account's row
  // was not changed either.
  Json failed = agent::execute("mark_emails", Json{{"ids", {id, other}}}, acc, agent::Scope{acc, dead});
  EXPECT_TRUE(failed.contains("error"));
  EXPECT_EQ(conn.one("SELECT is_read FROM emails WHERE id = ?", {id})->integer("is_read"), 0);
}

TEST_F(AgentOrganize, MoveTrashAndFolders) {
  std::string user = env().new_user("orgmove");
  long long acc = account(user);
  auto s = open(user);
  // Created up front, since the move below expects its target to exist on the server.
  test::create_folder(*s, "Later");
  auto uids = test::append_messages(*s, "INBOX", {test::sample_message("挪"), test::sample_message("删")});
  long long moved = row(acc, "INBOX", uids[0]);
  long long trashed = row(acc, "INBOX", uids[1]);
  auto& conn = db::get_conn();

  // Two blanks count as no folder at all, so the call is refused and the message stays in INBOX
  // for the real move.
  EXPECT_EQ(agent::execute("move_emails", Json{{"ids", {moved}}, {"folder", "  "}}, acc)["error"], "缺少目标文件夹");
  Json out = agent::execute("move_emails", Json{{"ids", {moved}}, {"folder", "Later"}}, acc);
  EXPECT_EQ(agent::summarize_result("move_emails", out), "已移动 1 封");
  EXPECT_EQ(test::all_uids(*open(user), "Later").size(), 1u);
  EXPECT_EQ(conn.one("SELECT folder FROM emails WHERE id = ?", {moved})->text("folder"), "Later");

  Json gone = agent::execute_action(pending(acc, "trash_emails", Json{{"ids", {trashed}}}), "approve");
  EXPECT_EQ(gone["summary"], "已删除 1 封");
  EXPECT_TRUE(test::all_uids(*open(user), "INBOX").empty());
  // Trashing removes the row, whereas archiving and moving keep it with a new folder.
  EXPECT_FALSE(conn.one("SELECT id FROM emails WHERE id = ?", {trashed}));

  // Folders: the folder layer's refusals reach the model; a rename is undone.
  EXPECT_EQ(agent::summarize_result("create_folder", agent::execute("create_folder", Json{{"name", "Proj"}}, acc)),
            "已创建文件夹「Proj」");
  // Recorded as an action, unlike the folder calls around it, because the undo needs an action id.
  long long rename = pending(acc, "rename_folder", Json{{"old", "Proj"}, {"new", "Proj2"}});
  EXPECT_EQ(agent::execute_action(rename, "approve")["summary"], "已重命名 Proj → Proj2");
  EXPECT_EQ(agent::undo_action(rename)["undone"], 1);
  EXPECT_EQ(test::all_uids(*open(user), "Proj").size(), 0u);  // exists again (no throw on SELECT)
  EXPECT_TRUE(agent::execute("delete_folder", Json{{"name", "INBOX"}}, acc).contains("error"));
  Json del = agent::execute("delete_folder", Json{{"name", "Later"}}, acc);
  // Later holds just the message moved above, hence the 1 in the summary. Deleting the folder
  // takes that message's row with it.
  EXPECT_EQ(agent::summarize_result("delete_folder", del), "已删除文件夹「Later」（含 1 封邮件）");
  EXPECT_FALSE(conn.one("SELECT id FROM emails WHERE id = ?", {moved}));
}

TEST_F(AgentOrganize, SetCategoryIsLocalAndUndoable) {
  long long acc = account(env().new_user("orgcat"));
  // No message with uid 1 was put on the server. That is enough, because setting a category only
  // changes the row.
  long long id = row(acc, "INBOX", 1);
  auto& conn = db::get_conn();
  // Both cases expect an error, so the loop can dereference it without a check.
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  for (const auto& tc : std::vector<Case>{
           {Json{{"category", "spam"}},
            "未知分类 spam（可选：notification, personal, promo, social, verification, work 或空=清除）"},
           {Json{{"importance", "urgent"}}, "importance 需为 critical/high/normal/low"},
       }) {
    // The case is const, so the ids are added to a copy. They name an existing row, which leaves
    // the bad value as the only reason for a refusal.
    Json args = tc.args;
    args["ids"] = {id};
    EXPECT_EQ(agent::execute("set_category", args, acc)["error"], *tc.error);
  }
  // A fresh database with one email has no row 999, so this reaches the missing-mail answer.
  EXPECT_EQ(agent::execute("set_category", Json{{"ids", {999}}}, acc)["error"], "邮件不存在");

  // Only needs_reply: the flag is set and the category cleared.
  long long action = pending(acc, "set_category", Json{{"ids", {id}}, {"needs_reply", true}});
  EXPECT_EQ(agent::execute_action(action, "approve")["summary"], "已设置 1 封的分类");
  auto r = conn.one("SELECT category, needs_reply FROM emails WHERE id = ?", {id});
  // The call gave no category, and leaving it out clears the old one: 'work' becomes an empty
  // string.
  EXPECT_EQ(r->text("category"), "");
  EXPECT_EQ(r->integer("needs_reply"), 1);
  agent::undo_action(action);
  r = conn.one("SELECT category, needs_reply FROM emails WHERE id = ?", {id});
  // The undo puts back both columns, including the category the call never mentioned.
  EXPECT_EQ(r->text("category"), "work");
  EXPECT_EQ(r->integer("needs_reply"), 0);
}

TEST_F(AgentOrganize, ArchivingAndTrashingByTheAgentFeedNoRuleProposals) {
  // Must exist before the tools run, or the zero counts below would prove nothing. Being local to
  // the test, it is gone before TearDown closes the connections.
  app::Service service(app::ServiceOptions{{}, [] {}});  // registers the process's hooks, rule observations among them
  std::string user = env().new_user("orgrule");
  long long acc = account(user);
  auto s = open(user);
  auto uids = test::append_messages(
      *s, "INBOX", {test::sample_message("促销一"), test::sample_message("促销二"), test::sample_message("促销三")});
  std::vector<long long> ids;
  for (long long uid : uids) {
    // All three rows share one sender and subject, so they are as alike as a rule proposal could
    // ask for.
    db::get_conn().run(
        "INSERT INTO emails(account_id, folder, uid, subject, sender_email) VALUES(?, 'INBOX', ?, '促销', "
        "'Ads@Shop.example')",
        {acc, uid});
    ids.push_back(db::get_conn().last_insert_id());
  }
  // Two archived here and one trashed below make three moves in all, over both kinds of tool.
  EXPECT_EQ(agent::execute("archive_emails", Json{{"ids", {ids[0], ids[1]}}}, acc)["archived"], 2);
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM agent_proposals"), 0);
  EXPECT_EQ(agent::execute("trash_emails", Json{{"ids", {ids[2]}}}, acc)["trashed"], 1);
  // Three clicks in the list would make a proposal; the agent's three moves are no evidence.
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM agent_proposals"), 0);
  // The stronger check: no proposals could just mean too few observations, but an empty table
  // shows that the agent's moves were not recorded at all.
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM rule_observations"), 0);
}

}  // namespace
