// The background tick: steps isolated from each other, no overlapping ticks, a
// prompt shutdown, and the service's tick run at chosen local times through
// the injected clock (daily digest due once, stale actions, due accounts).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <future>

#include "app/mail_scheduler.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "jobs/scheduler.hpp"
#include "jobs/stale_actions.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "sync/poll.hpp"
#include "util/time.hpp"

using namespace velmo;
using namespace velmo::test;
using namespace std::chrono_literals;

TEST(Scheduler, StepsAreIsolatedAndTicksNeverOverlap) {
  std::vector<std::string> ran;
  // Two promises order the threads: entered says that the step is inside the tick, release lets it
  // leave. Each can be set only once, which is enough because block is on for a single tick that
  // runs.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool block = false;
  jobs::Scheduler s({{"fails", [&](const jobs::Tick&) {
                        ran.push_back("fails");
                        throw std::runtime_error("boom");
                      }},
                     {"after", [&](const jobs::Tick&) {
                        ran.push_back("after");
                        if (block) {
                          entered.set_value();
                          released.wait();
                        }
                      }}});
  // True means that the tick ran, even though one of its steps threw.
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(ran, (std::vector<std::string>{"fails", "after"}));

  block = true;
  std::thread first([&] { s.tick(); });
  // Without this wait the second tick could be tried before or after the first, and would then run
  // instead of being skipped.
  entered.get_future().wait();
  EXPECT_FALSE(s.tick());  // skipped while the first runs, not queued
  release.set_value();
  first.join();
  // One plain tick and the blocked one; the skipped attempt is not counted.
  EXPECT_EQ(s.ticks_run(), 2);
}

TEST(Scheduler, ShutdownEndsTheWaitAtOnce) {
  // The first tick is due only after a whole interval, so with one hour the step must not run at
  // all.
  jobs::Scheduler s({{"never", [](const jobs::Tick&) { FAIL() << "no tick within the first interval"; }}},
                    jobs::system_now, std::chrono::hours(1));
  s.start();
  EXPECT_TRUE(s.running());
  s.shutdown();  // would hang for an hour if the wait ignored the stop
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.ticks_run(), 0);
}

namespace {

// Runs the mail scheduler at chosen times without waiting. Its clock returns now_, so tick_at sets
// that field and then calls tick() directly; start() is not used here.
class ServiceTick : public DataDirTest {
 protected:
  void SetUp() override {
    // POSIX zone strings count westward as positive, so CST-8 means UTC+8, the +08:00 expected
    // below. tzset makes the C library read the changed variable.
    tz_.emplace().set("TZ", "CST-8");
    tzset();
    DataDirTest::SetUp();
    migrate();
    scheduler_ = app::make_mail_scheduler({.clock = [this] { return now_; }});
  }
  void TearDown() override {
    DataDirTest::TearDown();
    // The variable has to be restored before tzset is called, or the C library would keep UTC+8
    // for later tests.
    tz_.reset();  // the zone of the other tests again
    tzset();
  }
  // The text is read in the fixture's zone and must be well formed, as the result is dereferenced.
  // A failed ASSERT leaves only this helper, not the calling test.
  void tick_at(const char* local) {
    now_ = *timeutil::parse_local_instant(local);
    ASSERT_TRUE(scheduler_->tick());
  }
  long long count(const std::string& sql) { return *db::get_conn().scalar(sql); }

  std::optional<ScopedEnv> tz_;
  std::chrono::sys_seconds now_{};
  // Declared after now_, which its clock reads, so it is destroyed before that field.
  std::unique_ptr<jobs::Scheduler> scheduler_;
};

}  // namespace

TEST_F(ServiceTick, DigestIsBuiltAtItsTimeOnceADay) {
  struct Case {
    std::optional<std::string> digest_time;  // nothing: the default
    const char* before;
    const char* at;
  };
  // The row without a time has to run first, while no digest_time is stored; its two ticks bracket
  // the default of 08:30. Each row has its own day, so a digest already built for one date cannot
  // hide the next. "8:05" shows that the leading zero may be missing.
  const std::vector<Case> cases = {
      {std::nullopt, "2026-12-16T08:29", "2026-12-16T08:30"},
      {"8:05", "2026-12-17T08:04", "2026-12-17T08:05"},
      {"23:59", "2026-12-18T23:58", "2026-12-18T23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    if (c.digest_time) db::set_setting("digest_time", *c.digest_time);
    // Removes the notices of the previous round, so the counts below concern this day alone.
    // digest_history is kept and filtered by date instead.
    db::get_conn().exec("DELETE FROM notifications");
    tick_at(c.before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
    tick_at(c.at);
    // A second tick at the same minute must add neither a notice nor a history row.
    tick_at(c.at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE title = '今日邮件摘要已生成'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM digest_history WHERE date = '" + std::string(c.at).substr(0, 10) + "'"), 1);
  }
  // An unreadable time turns the digest off for the day. Had it fallen back to 08:30, this tick
  // just before midnight would have built one.
  db::set_setting("digest_time", "eight");
  tick_at("2026-12-19T23:59");
  EXPECT_EQ(count("SELECT COUNT(*) FROM digest_history WHERE date = '2026-12-19'"), 0);
}

TEST_F(ServiceTick, ExpiresActionsPendingForADay) {
  auto& c = db::get_conn();
  const auto now = *timeutil::parse_local_instant("2026-12-16T12:00");
  // Brackets the limit of one day: 25 and 24 hours expire and 23 stays pending, so an age of
  // exactly 24 hours is enough.
  for (int hours : {25, 24, 23}) {
    c.run("INSERT INTO ai_actions(tool, created_at) VALUES (?, ?)",
          {"t" + std::to_string(hours), timeutil::format_sql_utc(now - std::chrono::hours(hours))});
  }
  // Far older than the limit but already decided, so it must keep its status.
  c.run("INSERT INTO ai_actions(tool, status, created_at) VALUES ('done', 'approved', '2000-01-01 00:00:00')");
  tick_at("2026-12-16T12:00");
  // Sorted by id, the rows come in insertion order: 25, 24 and 23 hours, then the approved one.
  auto rows = c.all("SELECT tool, status, error, decided_at FROM ai_actions ORDER BY id");
  EXPECT_EQ(rows[0].text("status"), "expired");
  EXPECT_EQ(rows[0].text("error"), jobs::ACTION_EXPIRED_ERROR);
  // The decision time is written as local time with its offset, while created_at was stored as UTC
  // without a zone.
  EXPECT_EQ(rows[0].text("decided_at"), "2026-12-16T12:00:00+08:00");
  EXPECT_EQ(rows[1].text("status"), "expired");
  EXPECT_EQ(rows[2].text("status"), "pending");
  EXPECT_EQ(rows[3].text("status"), "approved");
}

TEST_F(ServiceTick, AccountsAreDueByTheirLastSync) {
  auto& c = db::get_conn();
  const auto now = *timeutil::parse_local_instant("2026-12-16T12:00");
  // Adds an account and returns its id. The .invalid domain is reserved and never resolves, so
  // polling a due account cannot reach a real server.
  auto account = [&](const char* email, std::optional<std::string> last) {
    c.run("INSERT INTO accounts(email, imap_server, last_sync_at) VALUES (?, 'imap.invalid', ?)", {email, last});
    return c.last_insert_id();
  };
  long long recent = account("a@x", timeutil::format_iso_utc(now - 4min));
  long long stale = account("b@x", timeutil::format_iso_utc(now - 6min));
  long long never = account("c@x", std::nullopt);
  long long garbled = account("d@x", "yesterday");
  long long zoneless = account("e@x", timeutil::format_sql_utc(now - 1min));  // no zone: UTC

  EXPECT_EQ(sync::poll_interval_minutes(), 5);  // what the settings page shows when unset
  // An account is skipped when its last sync is more recent than the interval: 4 and 1 minutes
  // against 5. The one at 6 minutes, the one never synced and the one with an unreadable time are
  // due.
  EXPECT_EQ(sync::poll_due_accounts(now).skipped, (std::vector<long long>{recent, zoneless}));
  // Zero is no usable interval, so the default of 5 applies.
  db::set_setting("poll_interval_minutes", 0);
  EXPECT_EQ(sync::poll_interval_minutes(), 5);
  db::set_setting("poll_interval_minutes", 3);
  // With 3 minutes, the account synced 4 minutes ago becomes due, and only the one at 1 minute is
  // still skipped.
  EXPECT_EQ(sync::poll_due_accounts(now).skipped, (std::vector<long long>{zoneless}));
  (void)stale, (void)never, (void)garbled;
}
