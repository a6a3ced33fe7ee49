/*
 * Exercises stored settings, transactions and per-thread connections on a migrated database.
 * Settings are kept as JSON text in a table, tx() hands a connection to its callback and commits
 * or undoes the work as a whole, and a thread gets its connection from get_conn(). The threaded
 * tests join their threads before they count, so the results do not depend on scheduling.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::db;

class StoreTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
  }
};

TEST_F(StoreTest, SettingsReadDefaultsAndRawText) {
  auto& c = get_conn();
  EXPECT_EQ(get_setting("missing", 5), Json(5));
  // Unreadable text and SQL NULL both give the default. The stored false must win over the default
  // true, so it is not enough to test whether a value is truthy.
  c.run("INSERT INTO settings(key, value) VALUES('bad', 'not json'), ('sqlnull', NULL), ('f', 'false')");
  EXPECT_EQ(get_setting("bad", 5), Json(5));
  EXPECT_EQ(get_setting("sqlnull", 5), Json(5));
  EXPECT_EQ(get_setting("f", true), Json(false));

  set_setting("name", "中文");
  EXPECT_EQ(c.one("SELECT value FROM settings WHERE key = 'name'")->text("value"), "\"中文\"");
  EXPECT_EQ(get_setting("name"), Json("中文"));
  set_setting("nothing", nullptr);
  EXPECT_TRUE(get_setting("nothing", 5).is_null());  // a stored null is not the default

  // Backdated because two writes within one second could carry the same timestamp and hide the
  // update.
  c.run("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'name'");
  set_setting("name", Json::object({{"a", 1}}));
  EXPECT_NE(c.one("SELECT updated_at FROM settings WHERE key = 'name'")->text("updated_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(get_setting("name")["a"], 1);
}

TEST_F(StoreTest, TransactionsAreAllOrNothing) {
  EXPECT_THROW(tx([](Connection& c) {
                 c.run("INSERT INTO notifications(type, title) VALUES('t', 'one')");
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(get_conn().scalar("SELECT COUNT(*) FROM notifications"), 0);

  // Nesting on one thread is refused instead of deadlocking on the write lock.
  EXPECT_THROW(tx([](Connection&) { tx([](Connection&) {}); }), std::logic_error);

  // The next transaction on another thread proceeds.
  std::thread t([] {
    tx([](Connection& c) { c.run("INSERT INTO notifications(type, title) VALUES('t', 'two')"); });
    close_thread_conn();
  });
  t.join();
  EXPECT_EQ(get_conn().scalar("SELECT COUNT(*) FROM notifications"), 1);
  EXPECT_EQ(tx([](Connection& c) { return c.scalar("SELECT COUNT(*) FROM notifications").value_or(0); }), 1);
}

TEST_F(StoreTest, ThreadConnectionsAreReleasedWhenThreadsEnd) {
  // Opens this thread's own connection first, so that it is in both counts.
  get_conn();
  size_t before = registered_conn_count();
  std::vector<std::thread> burst;
  for (int i = 0; i < 8; ++i) {
    burst.emplace_back([] { get_conn().one("SELECT 1"); });
  }
  for (auto& t : burst) t.join();
  // The threads above do not close their connections themselves, so the reaping has to wait until
  // all are joined.
  reap_dead_thread_conns();
  EXPECT_EQ(registered_conn_count(), before);
}

TEST_F(StoreTest, ConcurrentWritersDoNotLoseRows) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([i] {
      for (int j = 0; j < 25; ++j) {
        // Four writers with 25 inserts each make the 100 rows expected below. Each writer also has
        // its own settings key, so its last value is 24 in whatever order the threads run.
        tx([&](Connection& c) { c.run("INSERT INTO notifications(type, title) VALUES('w', ?)", {i * 100 + j}); });
        set_setting("k" + std::to_string(i), j);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(get_conn().scalar("SELECT COUNT(*) FROM notifications"), 100);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get_setting("k" + std::to_string(i)), Json(24));
}
