// The list's totals come from per-filter counts the database keeps by trigger.
// A drifting count shows a wrong "共 N 封" and pages that end too early or run
// into emptiness, so every kind of write is checked against a real count: new
// mail, flag changes, moves, an upsert, deletions, an account removed with its
// mail, and a database that already held mail when the counts arrived.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "store/email_list.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::store;

namespace {

class EmailCounts : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@x', 'x'), (2, 'b@x', 'x')");
  }

  static void insert(long long n) {
    db::get_conn().run(
        "INSERT INTO emails(account_id, folder, uid, subject, is_read, starred, has_attachments, category, "
        "archived_local, date) VALUES(?, ?, ?, 's', ?, ?, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
        {n % 2 + 1, n % 3 ? "INBOX" : "Archive", n, n % 2, n % 3 == 1, n % 5 == 0, n % 4 ? "work" : "", n % 7 == 0});
  }

  // The stored counts, without groups that emptied, against a count of the rows.
  static void expect_counts_match() {
    const char* groups = "folder, archived_local, account_id, is_read, starred, has_attachments, category";
    auto listed = [&](const std::string& sql) {
      std::vector<std::string> out;
      for (const auto& r : db::get_conn().all(sql)) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) line += r.text(r.name(i)) + "|";
        out.push_back(line);
      }
      return out;
    };
    EXPECT_EQ(listed(std::string("SELECT ") + groups + ", n FROM email_counts WHERE n != 0 ORDER BY " + groups),
              listed(std::string("SELECT ") + groups + ", COUNT(*) FROM emails GROUP BY " + groups + " ORDER BY " + groups));
  }

  // The list's totals for a table of filters against COUNT(*) of the same rows.
  static void expect_totals_match() {
    struct Case {
      EmailListQuery query;
      std::string where;
    };
    std::vector<Case> cases(7);
    cases[0].where = "folder = 'INBOX' AND archived_local = 0";
    cases[1].query.folder = "Archive";
    cases[1].where = "folder = 'Archive' AND archived_local = 0";
    cases[2].query.archived = true;
    cases[2].where = "archived_local = 1";
    cases[3].query.is_read = false;
    cases[3].query.account_id = 2;
    cases[3].where = "folder = 'INBOX' AND archived_local = 0 AND is_read = 0 AND account_id = 2";
    cases[4].query.category = "work";
    cases[4].query.starred = true;
    cases[4].where = "folder = 'INBOX' AND archived_local = 0 AND category = 'work' AND starred = 1";
    cases[5].query.has_attachments = true;
    cases[5].query.folder = "INBOX";
    cases[5].where = "folder = 'INBOX' AND archived_local = 0 AND has_attachments = 1";
    cases[6].query.category = "nothing";
    cases[6].where = "folder = 'INBOX' AND archived_local = 0 AND category = 'nothing'";
    for (const auto& c : cases) {
      long long expected = *db::get_conn().scalar("SELECT COUNT(*) FROM emails WHERE " + c.where);
      EXPECT_EQ(list_emails(c.query)["total"].get<long long>(), expected) << c.where;
    }
  }
};

TEST_F(EmailCounts, FollowEveryKindOfWrite) {
  auto& conn = db::get_conn();
  for (long long n = 1; n <= 120; ++n) insert(n);
  expect_counts_match();
  expect_totals_match();

  conn.run("UPDATE emails SET is_read = 1 - is_read WHERE uid % 4 = 0");
  conn.run("UPDATE emails SET starred = 1, category = 'promo' WHERE uid % 9 = 0");
  conn.run("UPDATE emails SET folder = 'Trash', archived_local = 0 WHERE uid % 11 = 0");
  conn.run("UPDATE emails SET archived_local = 1 WHERE uid % 13 = 0");
  conn.run("UPDATE emails SET snippet = 'other', is_read = is_read WHERE uid % 2 = 0");  // no filter column moves
  // A sync writing a message it already has.
  conn.run(
      "INSERT INTO emails(account_id, folder, uid, subject, is_read) VALUES(2, 'INBOX', 1, 's', 0) "
      "ON CONFLICT(account_id, folder, uid) DO UPDATE SET is_read = excluded.is_read, has_attachments = 1");
  conn.run("DELETE FROM emails WHERE uid % 6 = 0");
  expect_counts_match();
  expect_totals_match();

  conn.run("DELETE FROM accounts WHERE id = 1");  // its mail goes with it
  ASSERT_EQ(*conn.scalar("SELECT COUNT(*) FROM emails WHERE account_id = 1"), 0);
  expect_counts_match();
  expect_totals_match();
}

TEST_F(EmailCounts, AreFilledForMailStoredBeforeThem) {
  auto& conn = db::get_conn();
  for (long long n = 1; n <= 40; ++n) insert(n);
  // As in a database from before the counts: no counts, then the upgrade.
  conn.exec("DROP TRIGGER email_counts_ai; DROP TRIGGER email_counts_ad; DROP TRIGGER email_counts_au;");
  conn.exec("DELETE FROM email_counts");
  for (long long n = 41; n <= 60; ++n) insert(n);
  conn.exec("DELETE FROM schema_migrations WHERE version = 32");
  db::run_migrations();
  expect_counts_match();
  insert(61);
  expect_counts_match();
  expect_totals_match();
}

}  // namespace
