/*
 * Fills the tables, runs a clean-up pass and counts what is left. cleanup_retention() works by age
 * and number of rows; cleanup_orphans() removes what a deleted account leaves behind and returns
 * the number removed per kind. Age is simulated by writing timestamps relative to SQLite's own
 * 'now', so no clock has to be replaced. SetUp() migrates first, because both passes need the full
 * schema.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/retention.hpp"
#include "db/settings.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::db;

class RetentionTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
  }
  // A query without a number gives -1, which cannot be mistaken for an empty table.
  long long count(const std::string& sql) { return get_conn().scalar(sql).value_or(-1); }
};

TEST_F(RetentionTest, AgeAndCountLimits) {
  auto& c = get_conn();
  for (int i = 0; i < 750; ++i) c.run("INSERT INTO notifications(type, title) VALUES('digest', ?)", {i});
  // Tool and status matter as well as age. The send_draft row stays after 365 days while the
  // executed archive_emails row goes at 100, and a pending one stays even at 900. The two failed
  // rows put that limit between 29 and 31 days.
  c.run("INSERT INTO ai_actions(tool, status, created_at) VALUES"
        "('send_draft', 'executed', datetime('now', '-365 days')),"
        "('archive_emails', 'executed', datetime('now', '-100 days')),"
        "('archive_emails', 'pending', datetime('now', '-900 days')),"
        "('archive_emails', 'failed', datetime('now', '-31 days')),"
        "('archive_emails', 'failed', datetime('now', '-29 days'))");
  c.run("INSERT INTO agent_runs(mode, status, updated_at) VALUES"
        "('chat', 'running', datetime('now', '-11 minutes')), ('chat', 'running', datetime('now', '-5 minutes')),"
        "('chat', 'done', datetime('now', '-31 days')), ('chat', 'awaiting_approval', datetime('now', '-60 days'))");
  c.run("INSERT INTO ai_logs(task_type, created_at) VALUES('chat', datetime('now', '-91 days')), ('chat', datetime('now'))");
  cleanup_retention();
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 500);
  // The rows had ids 1 to 750, so keeping the newest 500 leaves 251 to 750.
  EXPECT_EQ(count("SELECT MIN(id) FROM notifications"), 251);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_actions WHERE tool = 'send_draft'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_actions WHERE status = 'executed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_actions WHERE status = 'pending'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_actions WHERE status = 'failed'"), 1);
  // The run without an update for 11 minutes is closed, not deleted, so it still counts in the
  // total of 3 below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE status = 'cancelled'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE status = 'running'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_logs"), 1);
}

TEST_F(RetentionTest, OrphansOfADeletedAccount) {
  auto& c = get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'i'), (3, 'c@x', 'i')");
  c.run("INSERT INTO emails(id, account_id, uid) VALUES(10, 1, 1), (30, 3, 1)");
  for (const char* t : {"jobs", "ai_logs", "ai_actions", "rule_observations", "chat_sessions"}) {
    // Each table gets one row for the account that stays, one for the account that goes and one
    // without an account. Only the second may be removed.
    std::string cols = std::string(t) == "jobs" ? "kind, account_id" :
                       std::string(t) == "ai_logs" ? "task_type, account_id" :
                       std::string(t) == "ai_actions" ? "tool, account_id" :
                       std::string(t) == "chat_sessions" ? "title, account_id" : "";
    if (std::string(t) == "rule_observations") {
      c.run("INSERT INTO rule_observations(email_id, account_id, sender_email, action) VALUES(1, 1, 's', 'archive'),"
            "(2, 3, 's', 'archive'), (3, NULL, 's', 'archive')");
      continue;
    }
    c.run(std::string("INSERT INTO ") + t + "(" + cols + ") VALUES('x', 1), ('x', 3), ('x', NULL)");
  }
  // Only '[3]' names nothing but the deleted account. '[1,3]' still has a living one, and the
  // empty and unreadable lists are kept.
  c.run("INSERT INTO agent_runs(mode, account_ids_json) VALUES('m', '[1,3]'), ('m', '[3]'), ('m', '[]'), ('m', 'junk')");
  // What ref_id points to depends on the type: a mail for new_mail, an account for account_error.
  // So '30' and the first '3' go, while the digest with the same '3' stays.
  c.run("INSERT INTO notifications(type, title, ref_id) VALUES('new_mail', 't', '30'), ('new_mail', 't', '10'),"
        "('account_error', 't', '3'), ('digest', 't', '3'), ('ai_draft', 't', 'abc')");
  set_setting("compose_signatures", Json::parse(R"([{"account_id": 1, "content": "a"}, {"account_id": 3, "content": "c"}])"));
  std::filesystem::create_directories(data_dir() / "drafts" / "17");
  std::filesystem::create_directories(data_dir() / "drafts" / "tmp");

  // The cascade takes mail 30 along, which is what orphans its notification.
  c.run("DELETE FROM accounts WHERE id = 3");
  Json stats = cleanup_orphans();
  EXPECT_EQ(stats, Json::parse(R"({"ai_logs": 1, "ai_actions": 1, "jobs": 1, "rule_observations": 1,
      "chat_sessions": 1, "agent_runs": 1, "notifications": 2, "compose_signatures": 1, "draft_dirs": 1})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);  // account 1 and the account-less row
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 3);
  EXPECT_EQ(get_setting("compose_signatures").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "drafts" / "17"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "drafts" / "tmp"));
  // Kinds with nothing removed are left out of the result, so a second pass gives an empty object
  // and not a row of zeros.
  EXPECT_EQ(cleanup_orphans(), Json::object());  // idempotent

  c.run("DELETE FROM accounts");
  cleanup_orphans();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
  c.run("INSERT INTO accounts(email, imap_server) VALUES('n@x', 'i')");
  // Ids start again at 1 once the table is empty. Old rows naming account 1 would attach
  // themselves to the new account, so the clean-up has to run before this insert.
  EXPECT_EQ(c.last_insert_id(), 1);
  c.run("INSERT INTO emails(account_id, uid) VALUES(1, 1)");
  EXPECT_EQ(c.last_insert_id(), 1);
}
