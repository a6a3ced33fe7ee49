/*
 * Runs the real migration list, or a cut of it, on a database in the test's data directory and
 * checks schema, data and constraints. The upgrade tests share one path: migrate_to() stops at an
 * older version, rows of that age are inserted by hand, run_migrations() without an argument
 * brings the database up to date, and the rows are read back. That order matters, because a column
 * such as tone_dna is gone after the later steps. The steps share no state but the database behind
 * get_conn(), which versions() and columns() read for the checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/schema_script.hpp"
#include "db/settings.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::db;

namespace {

// Applies the real migrations up to and including `last`.
void migrate_to(int last) {
  std::vector<Migration> part;
  for (const auto& m : migration_list()) {
    // Selects by version and not by position, because the numbers have a gap at 18.
    if (m.version <= last) part.push_back(m);
  }
  // An explicit list is replayed migration by migration. The call without an argument fills a new
  // database from the checked-in script, so it could not stop at an older version.
  run_migrations(part);
}

// Sorted, so front() and back() are the lowest and highest recorded versions and a whole vector
// can be compared.
std::vector<long long> versions() {
  std::vector<long long> out;
  for (const auto& r : get_conn().all("SELECT version FROM schema_migrations ORDER BY version")) {
    out.push_back(r.integer("version"));
  }
  return out;
}

std::vector<std::string> columns(const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : get_conn().all("SELECT name FROM pragma_table_info(?)", {table})) out.push_back(r.text("name"));
  return out;
}

}  // namespace

class MigrationsTest : public test::DataDirTest {};

TEST_F(MigrationsTest, FreshDatabaseGetsEveryVersion) {
  run_migrations();
  auto v = versions();
  ASSERT_EQ(v.size(), migration_list().size());
  EXPECT_EQ(v.front(), 1);
  EXPECT_EQ(v.back(), migration_list().back().version);
  // Because 18 is skipped, the highest version is larger than the number of migrations. Sizes are
  // therefore compared with the list's size and not with back().
  EXPECT_EQ(std::count(v.begin(), v.end(), 18), 0);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "velmo.db"));
  // This row belongs to upgrades: OlderDatabaseDataSteps finds it with the value 0, while a new
  // database must not have it.
  EXPECT_FALSE(get_conn().one("SELECT 1 FROM settings WHERE key = 'archive_migrate_done'"));
  // Order counts here as well as names, so a migration that adds a column to accounts needs this
  // list extended at its end.
  EXPECT_EQ(columns("accounts"),
            (std::vector<std::string>{"id", "email", "provider_name", "imap_server", "imap_port", "smtp_server",
                                      "smtp_port", "color", "status", "status_detail", "last_sync_at", "created_at",
                                      "ai_permission", "style_prompt", "auth_type", "oauth_provider", "use_proxy",
                                      "archive_folder", "ai_grants", "is_ai_mailbox", "tls_pin_sha256", "display_name",
                                      "imap_security", "smtp_security", "smtp_username"}));
  EXPECT_EQ(columns("emails").back(), "unsubscribe_one_click");
  EXPECT_EQ(columns("sync_state"),
            (std::vector<std::string>{"account_id", "folder", "last_uid", "uidvalidity", "backfill_uid", "backfill_done"}));
  // The WAL mode is stored in the database file, but foreign_keys is a setting of each connection
  // and is normally off in SQLite. The second check thus speaks for this connection only, and the
  // cascades depend on it.
  EXPECT_EQ(get_conn().one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(get_conn().scalar("PRAGMA foreign_keys"), 1);
  // Running again changes nothing.
  run_migrations();
  EXPECT_EQ(versions().size(), migration_list().size());
}

// A new database is made from a checked-in script, not by replaying the
// migrations; both must give the same schema. When a migration is added, this
// fails and writes the new script for src/db/fresh_schema.inc.
TEST_F(MigrationsTest, TheFreshScriptIsTheSchemaTheMigrationsGive) {
  // Passing the list forces the replay. Without it the database would come from the script, and
  // the script would be compared with itself.
  run_migrations(migration_list());
  std::string replayed = schema_script(get_conn());
  // Guards the comparison below, which would also pass if both texts were empty.
  ASSERT_NE(replayed.find("CREATE TABLE"), std::string::npos);
  if (replayed != fresh_schema()) {
    auto out = std::filesystem::current_path() / "fresh_schema.inc.new";
    // Writes a complete raw string literal, so quotes and parentheses in the schema need no
    // escaping. The file lands in the current directory of the test run and has to be copied over
    // by hand.
    std::ofstream(out) << "R\"SQL(\n" << replayed << ")SQL\"\n";
    FAIL() << "src/db/fresh_schema.inc is out of date; the replayed schema is in " << out;
  }
}

TEST_F(MigrationsTest, AFreshDatabaseComesFromTheScriptWithEveryVersion) {
  run_migrations();
  EXPECT_EQ(schema_script(get_conn()), fresh_schema());
  EXPECT_EQ(versions().size(), migration_list().size());
  // The full-text triggers and the counts work on a database made this way.
  get_conn().run("INSERT INTO accounts(email, imap_server, smtp_server) VALUES('a@x.test', 'i', 's')");
  get_conn().run(
      "INSERT INTO emails(account_id, folder, uid, subject, body_text, recipients) "
      "VALUES(1, 'INBOX', 1, 'Lunch on Friday?', 'see you', '[\"Li Na <li@x.test>\"]')");
  // The test writes only to emails, so a hit here means the insert trigger has fed the index. The
  // inner quotes make FTS5 read the word as a phrase.
  EXPECT_EQ(get_conn().scalar("SELECT count(*) FROM emails_fts WHERE emails_fts MATCH '\"Lunch\"'"), 1);
  EXPECT_EQ(get_conn().scalar("SELECT sum(n) FROM email_counts"), 1);
}

TEST_F(MigrationsTest, OlderDatabaseDataSteps) {
  migrate_to(9);
  auto& c = get_conn();
  // The two accounts take different paths. The blank tone_dna ends as a null style_prompt and the
  // default permission as all three grants; '简洁' is carried over, and 'readonly' becomes the read
  // grant alone.
  c.run("INSERT INTO accounts(email, imap_server, tone_dna) VALUES('a@x', 'imap.x', ' ')");
  c.run("INSERT INTO accounts(email, imap_server, tone_dna, ai_permission) VALUES('b@x', 'imap.x', '简洁', 'readonly')");
  c.run("INSERT INTO emails(account_id, uid, archived_local) VALUES(1, 1, 1)");
  c.run("INSERT INTO ai_logs(task_type) VALUES('tone_dna'), ('classify')");
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('x@y', 'blacklist'), ('z@y', 'whitelist')");
  c.exec("DELETE FROM sender_lists WHERE pattern = 'x@y'");
  // Up to 17 the versions have no gap, so here the count equals the last version.
  migrate_to(17);
  EXPECT_EQ(versions().size(), 17u);
  run_migrations();  // a database at version 17: only the later ones run
  EXPECT_EQ(versions().size(), migration_list().size());

  auto a = c.one("SELECT style_prompt, ai_grants FROM accounts WHERE email = 'a@x'");
  EXPECT_TRUE(a->is_null("style_prompt"));
  EXPECT_EQ(a->text("ai_grants"), R"({"read":true,"draft":true,"organize":true})");
  auto b = c.one("SELECT style_prompt, ai_grants FROM accounts WHERE email = 'b@x'");
  EXPECT_EQ(b->text("style_prompt"), "简洁");
  EXPECT_EQ(b->text("ai_grants"), R"({"read":true})");
  auto cols = columns("accounts");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "tone_dna"), 0);

  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM ai_logs"), 1);
  // The fallback is a string so that a missing row shows: it would give "absent", which is not
  // equal to the stored 0.
  EXPECT_EQ(get_setting("archive_migrate_done", "absent"), Json(0));

  // Migration 6 kept the ids and widened the check.
  EXPECT_EQ(c.scalar("SELECT id FROM sender_lists WHERE pattern = 'z@y'"), 2);
  c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('img@y', 'image_trust')");
  EXPECT_THROW(c.run("INSERT INTO sender_lists(pattern, list_type) VALUES('o@y', 'other')"), SqliteError);
}

TEST_F(MigrationsTest, BackfillResumePointsOfOlderFolders) {
  migrate_to(25);
  auto& c = get_conn();
  c.run("INSERT INTO accounts(email, imap_server) VALUES('a@x', 'imap.x')");
  // None of these rows names a backfill position, so the upgrade has to derive it. INBOX holds
  // mails 420 to 500 and resumes at the lowest, 420. Sent has no stored mail and falls back to its
  // last_uid, 500. Empty has last_uid 0, so there is nothing to resume from and the value stays
  // null.
  c.run("INSERT INTO sync_state(account_id, folder, last_uid) VALUES(1, 'INBOX', 500), (1, 'Sent', 500), (1, 'Empty', 0)");
  for (int uid = 420; uid <= 500; uid += 10) c.run("INSERT INTO emails(account_id, folder, uid) VALUES(1, 'INBOX', ?)", {uid});
  run_migrations();
  auto row = [&](const char* folder) { return c.one("SELECT * FROM sync_state WHERE folder = ?", {folder}); };
  EXPECT_EQ(row("INBOX")->integer("backfill_uid"), 420);
  EXPECT_EQ(row("Sent")->integer("backfill_uid"), 500);
  EXPECT_TRUE(row("Empty")->is_null("backfill_uid"));
  EXPECT_EQ(row("INBOX")->integer("backfill_done"), 0);
}

TEST_F(MigrationsTest, ConstraintsCascadesAndFullText) {
  run_migrations();
  auto& c = get_conn();
  c.run("INSERT INTO contacts(account_id, email) VALUES(NULL, 'g@x')");
  // SQLite treats NULLs as distinct in a plain unique constraint, which would let this second row
  // in. The refusal shows that contacts without an account are covered too, while the same address
  // under account 1 is accepted below.
  EXPECT_THROW(c.run("INSERT INTO contacts(account_id, email) VALUES(NULL, 'g@x')"), SqliteError);
  c.run("INSERT INTO accounts(email, imap_server) VALUES('a@x', 'imap.x')");
  c.run("INSERT INTO contacts(account_id, email) VALUES(1, 'g@x')");

  c.run("INSERT INTO emails(account_id, uid, subject, sender_name, sender_email, body_text) "
        "VALUES(1, 7, '季度预算会议', '张三', 'zhang@example.com', 'quarterly budget review')");
  // Read at once, because the inserts that follow move the last id.
  long long email_id = c.last_insert_id();
  c.run("INSERT INTO attachments(email_id, filename, path) VALUES(?, 'a.pdf', 'p')", {email_id});
  c.run("INSERT INTO sync_state(account_id, folder) VALUES(1, 'INBOX')");
  c.run("INSERT INTO user_drafts(account_id) VALUES(1)");
  c.run("INSERT INTO user_draft_attachments(draft_id, filename, path) VALUES(1, 'x', 'y')");
  c.run("INSERT INTO drafts(email_id, account_id, content) VALUES(?, 1, 'hi')", {email_id});
  c.run("INSERT INTO folders(account_id, name) VALUES(1, 'INBOX')");
  c.run("INSERT INTO jobs(kind, account_id) VALUES('organize', 1)");
  // Both search terms are cut from the middle of a longer run of text, so these hits need an index
  // that finds substrings and not just whole words.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"预算会\"'"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"zhang@exa\"'"), 1);

  c.run("DELETE FROM accounts WHERE id = 1");
  // attachments hang on emails and user_draft_attachments on user_drafts, so their empty tables
  // show that the cascade passes through two levels.
  for (const char* t : {"emails", "attachments", "sync_state", "user_drafts", "user_draft_attachments", "drafts"}) {
    EXPECT_EQ(c.scalar(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  // These rows outlive their account. For jobs, cleanup_orphans() does the removal later.
  for (const char* t : {"folders", "jobs"}) EXPECT_EQ(c.scalar(std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
  // The index keeps no copy of the text, so it is asked for the words again.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"预算会\"'"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"zhang@exa\"'"), 0);
  // An FTS5 command in the form of an insert. It reports a damaged index as an error, so getting
  // past this line is the check.
  c.exec("INSERT INTO emails_fts(emails_fts) VALUES('integrity-check')");
}

TEST_F(MigrationsTest, DateSortBackfill) {
  run_migrations();
  auto& c = get_conn();
  c.run("INSERT INTO accounts(email, imap_server) VALUES('a@x', 'imap.x')");
  c.run("INSERT INTO emails(account_id, uid, date) VALUES(1, 1, '2024-05-01T10:00:00+08:00'), "
        "(1, 2, '2024-05-01T10:00:00'), (1, 3, 'yesterday'), (1, 4, NULL)");
  run_migrations();  // the backfill runs on every start
  // Every version was recorded before the rows were inserted, so only the repeated backfill can
  // have filled date_sort. 10:00 at +08:00 becomes 02:00 UTC, and a time without an offset is
  // taken as UTC. One common form lets the text sort by time. An unreadable or missing date leaves
  // the column null.
  auto sort = [&](int uid) { return c.one("SELECT date_sort FROM emails WHERE uid = ?", {uid})->opt_text("date_sort"); };
  EXPECT_EQ(sort(1), "2024-05-01T02:00:00+00:00");
  EXPECT_EQ(sort(2), "2024-05-01T10:00:00+00:00");
  EXPECT_FALSE(sort(3));
  EXPECT_FALSE(sort(4));
}

TEST_F(MigrationsTest, FailedMigrationLeavesNothingBehind) {
  // Migration 2 fails at its third statement, after a table and a row have gone in. Each migration
  // must stand or fall alone: version 1 stays recorded, while table b and the row in a are rolled
  // back.
  std::vector<Migration> list = {
      {1, "CREATE TABLE a(x INTEGER);", {}},
      {2, "CREATE TABLE b(x INTEGER); INSERT INTO a VALUES(1); SELECT * FROM no_such_table;", {}},
  };
  EXPECT_THROW(run_migrations(list), SqliteError);
  auto& c = get_conn();
  EXPECT_EQ(versions(), std::vector<long long>{1});
  EXPECT_FALSE(c.one("SELECT 1 FROM sqlite_master WHERE name = 'b'"));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM a"), 0);
}

TEST_F(MigrationsTest, HalfAppliedColumnMigrationCompletes) {
  // An older program applied migration 13's first statement and died before recording it.
  migrate_to(12);
  // SQLite refuses to add a column twice, and version 13 is not recorded yet. The run must get
  // past the statement already applied and still carry out the rest, which the oauth_provider
  // column proves.
  get_conn().exec("ALTER TABLE accounts ADD COLUMN auth_type TEXT NOT NULL DEFAULT 'password'");
  run_migrations();
  EXPECT_EQ(versions().size(), migration_list().size());
  auto cols = columns("accounts");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "oauth_provider"), 1);
}

TEST_F(MigrationsTest, ContactSourcesAreMarkedConservatively) {
  migrate_to(32);
  auto& c = get_conn();
  // 'auto' and unknown sources become "collected". 'manual' becomes "user", unless an executed
  // upsert_contact names the same address, which makes it "agent".
  c.run("INSERT INTO contacts(account_id, email, source) VALUES(1, 'seen@x.example', 'auto'), "
        "(NULL, 'mine@x.example', 'manual'), (NULL, 'planted@x.example', 'manual'), (NULL, 'odd@x.example', 'other')");
  c.run("INSERT INTO ai_actions(tool, params_json, status) VALUES('upsert_contact', '{\"email\": \" Planted@X.example\"}', "
        "'executed'), ('upsert_contact', '{\"email\": \"mine@x.example\"}', 'rejected'), ('send_draft', 'not json', 'executed')");
  run_migrations();
  std::map<std::string, std::string> got;
  for (const auto& r : c.all("SELECT email, source FROM contacts")) got[r.text("email")] = r.text("source");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"seen@x.example", "collected"},
                                                      {"mine@x.example", "user"},
                                                      {"planted@x.example", "agent"},
                                                      {"odd@x.example", "collected"}}));
  auto cols = columns("ai_actions");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "api_key_id"), 1);
}
