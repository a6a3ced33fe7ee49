// The background tick and the IDLE watchers against the real Dovecot and SMTP
// sink: scheduled drafts sent at their tick or sent back to the user; a first
// sync and backfill killed three times and resumed by the first tick after
// the restart; a message appended over IMAP listed without any poll, through
// the system proxy, also after the server dropped the connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <thread>

#include "app/mail_scheduler.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/imap/commands.hpp"
#include "notify/notifications.hpp"
#include "support/scoped_env.hpp"
#include "support/velmo_process.hpp"
#include "sync/backfill.hpp"
#include "sync/idle_watch.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_tuning.hpp"
#include "util/time.hpp"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

long long count(const std::string& sql, std::initializer_list<db::Param> params = {}) {
  return db::get_conn().scalar(sql, params).value_or(-1);
}

// Polls `done` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%04d", prefix.c_str(), i);
    out.push_back(test::make_message({.subject = name}));
  }
  return out;
}

class SchedulerServers : public test::SyncServerTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(sync::stop_idle_watchers(30s));
    sync::set_idle_imap_options({});
    test::SyncServerTest::TearDown();
  }
  long long draft(long long account, const std::string& subject, const std::string& send_at) {
    auto& c = db::get_conn();
    c.run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status, send_at) "
          "VALUES (?, 'rcpt@example.com', ?, '<p>你好</p>', 'scheduled', ?)",
          {account, subject, send_at});
    return c.last_insert_id();
  }
  std::string status(long long draft_id) {
    return db::get_conn().one("SELECT status FROM user_drafts WHERE id = ?", {draft_id})->text("status");
  }
};

}  // namespace

TEST_F(SchedulerServers, DueDraftsAreSentAtTheTickOrReturnedToEditing) {
  const std::string user = env().new_user("sched");
  const long long account = add_account(user);
  const auto now = jobs::system_now();
  // Synced just now: the tick's poll leaves the account alone.
  db::get_conn().run("UPDATE accounts SET last_sync_at = ? WHERE id = ?", {timeutil::format_iso_utc(now), account});

  const std::string local = test::unique_token(), offset = test::unique_token();
  std::string wall = timeutil::format_local(now - 1min);
  wall[10] = 'T';
  const long long due = draft(account, "定时 " + local, wall);
  // A minute ago at UTC+14: its wall-clock text lies hours ahead of this
  // computer's clock, and only a comparison of instants sends it now.
  const long long due_far_zone = draft(account, "时区 " + offset, timeutil::format_iso_offset(now - 1min, 14 * 3600));
  const long long later = draft(account, "稍后", timeutil::format_iso_offset(now + 1h, 0));
  const long long blocked = draft(account, "", wall);

  auto scheduler = app::make_mail_scheduler({.clock = [now] { return now; }, .smtp = env().smtp_options(env().config(user))});
  ASSERT_TRUE(scheduler->tick());
  EXPECT_EQ(status(due), "sent");
  EXPECT_EQ(status(due_far_zone), "sent");
  EXPECT_EQ(status(later), "scheduled");
  EXPECT_EQ(status(blocked), "editing");
  EXPECT_TRUE(db::get_conn().one("SELECT send_at FROM user_drafts WHERE id = ?", {blocked})->is_null("send_at"));
  EXPECT_TRUE(env().sink_find(local));
  EXPECT_TRUE(env().sink_find(offset));

  // The same tick writes the day's digest once the digest time has passed.
  auto notes = db::get_conn().all("SELECT type, title, body, ref_id FROM notifications WHERE type != ? ORDER BY id",
                                  {std::string(notify::NOTIFY_DIGEST)});
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].text("title"), "定时邮件已发送");
  EXPECT_EQ(notes[0].text("body"), "「定时 " + local + "」已按计划发出");
  EXPECT_EQ(notes[1].text("body"), "「时区 " + offset + "」已按计划发出");
  EXPECT_EQ(notes[2].text("type"), "compose");
  EXPECT_EQ(notes[2].text("title"), "定时邮件未发出，草稿已退回写信台");
  EXPECT_TRUE(notes[2].text("body").starts_with("「（无主题）」发送前检查未通过：主题为空")) << notes[2].text("body");
  EXPECT_TRUE(notes[2].is_null("ref_id"));

  ASSERT_TRUE(scheduler->tick());  // nothing is sent twice
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type != ?", {std::string(notify::NOTIFY_DIGEST)}), 3);
}

TEST_F(SchedulerServers, KilledFirstSyncAndBackfillResumeAtTheFirstTick) {
  const std::string user = env().new_user("killed");
  const long long account = add_account(user);
  load(user, "INBOX", numbered("inbox", 500));
  load(user, "Work", numbered("work", 200));
  const long long total = 700;
  db::close_all_conns();

  // The service starts the sync as the accounts page does and is killed
  // while it stores mail: in the first sync, then twice in the backfill.
  for (long long kill_at : {1LL, 250LL, 500LL}) {
    SCOPED_TRACE(kill_at);
    test::VelmoProcess velmo({.data_dir = data_dir()});
    auto started = velmo.send("POST", "/api/accounts/" + std::to_string(account) + "/sync");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM emails") >= kill_at; }, 120s))
        << velmo.output();
    ::kill(velmo.pid(), SIGKILL);
    velmo.wait_exit(10s);
  }
  const long long stored_before = count("SELECT COUNT(*) FROM emails");
  ASSERT_LT(stored_before, total) << "the mailbox was complete before the restart";

  // The restarted service: nothing is pressed; its first tick takes it up.
  // The server's IDLE is hidden, so the resumption comes from the poll step
  // alone (a watcher's first sync would start the backfill too).
  sync::set_idle_imap_options([](mail::imap::ImapOptions& o) { o.ignore_capabilities.insert("IDLE"); });
  sync::SyncTuning tuning = sync::sync_tuning();
  tuning.start_backfill = true;
  sync::set_sync_tuning(tuning);
  app::Service service(app::ServiceOptions{{}, [] {}});
  ASSERT_TRUE(service.scheduler().tick());
  ASSERT_TRUE(eventually(
      [&] {
        return !sync::sync_running(account) && !sync::backfill_running(account) &&
               count("SELECT COUNT(*) FROM sync_state WHERE account_id = ? AND backfill_done = 0", {account}) == 0 &&
               count("SELECT COUNT(*) FROM sync_state WHERE account_id = ?", {account}) > 0;
      },
      300s));

  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account}), total);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT folder || '/' || subject) FROM emails"), total);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder = 'Work'"), 200);
  EXPECT_EQ(db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {account})->text("status"), "ok");
  // The full-text index: consistent, one entry per message, and it finds each.
  EXPECT_NO_THROW(db::get_conn().run("INSERT INTO emails_fts(emails_fts) VALUES('integrity-check')"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"inbox-\"'"), 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH '\"work-\"'"), 200);
  for (const char* subject : {"inbox-0001", "inbox-0250", "inbox-0500", "work-0137"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {std::string("\"") + subject + "\""}), 1)
        << subject;
  }
}

TEST_F(SchedulerServers, IdleListsAppendedMailWithoutPolling) {
  // Through the system proxy: the server's address is not a loopback name
  // here, so the session goes through the SOCKS tunnel like a real one.
  test::ScopedEnv vars;
  vars.clear_proxies();
  auto socks = env().proxy(test::ProxyKind::socks5);
  vars.set("https_proxy", "socks5://127.0.0.1:" + std::to_string(socks->port));
  const std::string user = env().new_user("idle");
  const long long account = add_account(user);
  db::get_conn().run("UPDATE accounts SET imap_server = '127.0.0.2' WHERE id = ?", {account});
  load(user, "INBOX", {test::make_message({.subject = "before"})});

  // No scheduler runs in this test: only the watcher can bring mail in.
  sync::ensure_idle_watchers();
  ASSERT_TRUE(sync::idle_watching(account));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM emails WHERE subject = 'before'") == 1 &&
                                      !sync::sync_running(account); }, 60s));

  auto append = [&](const std::string& subject) {
    auto other = imap(user);
    other->run(mail::imap::cmd_append("INBOX", "", "", test::make_message({.subject = subject})));
    return std::chrono::steady_clock::now();
  };
  auto listed = [&](const std::string& subject) {
    return count("SELECT COUNT(*) FROM emails WHERE subject = ?", {subject}) == 1;
  };
  const std::string first = "idle " + test::unique_token();
  const auto t0 = append(first);
  ASSERT_TRUE(eventually([&] { return listed(first); }, 60s));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("idle_latency_ms", static_cast<int>(latency.count()));
  std::printf("IDLE: appended message listed after %lld ms\n", static_cast<long long>(latency.count()));

  // The server drops every session of the user: the watcher reconnects after
  // its back-off and the next message still arrives without a poll.
  if (doveadm({"kick", user})) {
    const std::string second = "kicked " + test::unique_token();
    append(second);
    EXPECT_TRUE(eventually([&] { return listed(second); }, 60s));
    EXPECT_TRUE(sync::idle_watching(account));
  }
}

TEST_F(SchedulerServers, TheFirstSyncStartsTheWatcher) {
  sync::SyncTuning tuning = sync::sync_tuning();
  tuning.start_idle_watcher = true;
  sync::set_sync_tuning(tuning);
  const std::string user = env().new_user("idlefirst");
  load(user, "INBOX", {test::make_message({.subject = "first"})});
  sync::ensure_idle_watchers();  // as the service's start does (a test before stopped them)
  const long long account = add_account(user);
  ASSERT_FALSE(sync::idle_watching(account));

  // No scheduler runs: the end of the account's first sync starts the watcher.
  ASSERT_EQ(sync::sync_account(account, {"INBOX"})["ok"], true);
  ASSERT_TRUE(sync::idle_watching(account));

  const std::string subject = "pushed " + test::unique_token();
  auto other = imap(user);
  other->run(mail::imap::cmd_append("INBOX", "", "", test::make_message({.subject = subject})));
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM emails WHERE subject = ?", {subject}) == 1; }, 30s));

  // Stopped (the service shuts down): a sync that ends afterwards starts none.
  ASSERT_TRUE(sync::stop_idle_watchers(30s));
  ASSERT_EQ(sync::sync_account(account, {"INBOX"})["ok"], true);
  EXPECT_FALSE(sync::idle_watching(account));
  ASSERT_TRUE(sync::wait_syncs_idle(30s));
}
