// The daily digest: statistics counted in local time over the window, caps and
// order of the lists, rebuilds that keep the day's dismissals and brief, the
// routes, and the AI brief with its fallback to the statistics.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <future>

#include "ai/daily_brief.hpp"
#include "ai/digest.hpp"
#include "ai/profile_admin.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// The computer's zone is fixed at UTC+8 for these tests, so the local day of
// an instant differs from its UTC day in the early hours.
class DigestTest : public DataDirTest {
 protected:
  void SetUp() override {
    tz_.emplace().set("TZ", "CST-8");
    tzset();
    DataDirTest::SetUp();
    migrate();
    db::get_conn().run("INSERT INTO accounts(email, imap_server, color) VALUES ('me@example.com', 'imap.example.com', '#111111')");
    account_ = db::get_conn().last_insert_id();
  }
  void TearDown() override {
    ai::set_brief_agent({});
    ai::wait_brief_idle(std::chrono::seconds(10));
    DataDirTest::TearDown();
    tz_.reset();  // the zone of the other tests again
    tzset();
  }
  static std::chrono::sys_seconds at(const char* local) { return *timeutil::parse_local_instant(local); }

  struct Mail {
    std::string date;  // as stored; empty: none
    std::string category, importance;
    bool needs_reply = false, read = false, archived = false;
    std::string subject = "s";
  };
  long long mail(const Mail& m) {
    auto& c = db::get_conn();
    std::optional<std::string> date, sort;
    if (!m.date.empty()) {
      date = m.date;
      auto parsed = timeutil::parse_iso8601(m.date);
      sort = timeutil::format_iso_utc(parsed->utc);
    }
    c.run("INSERT INTO emails(account_id, uid, subject, sender_name, sender_email, date, date_sort, is_read, "
          "archived_local, category, importance, needs_reply, reply_reason) "
          "VALUES (?, ?, ?, '', 'a@example.com', ?, ?, ?, ?, ?, ?, ?, 'r')",
          {account_, ++uid_, m.subject, date, sort, m.read, m.archived, m.category, m.importance, m.needs_reply});
    return c.last_insert_id();
  }
  void draft_for(long long email_id, const char* status) {
    db::get_conn().run("INSERT INTO user_drafts(account_id, in_reply_to, status) VALUES (?, ?, ?)",
                       {account_, email_id, status});
  }
  int notifications(const std::string& title) {
    return static_cast<int>(
        *db::get_conn().scalar("SELECT COUNT(*) FROM notifications WHERE title = ?", {title}));
  }

  std::optional<ScopedEnv> tz_;
  long long account_ = 0;
  long long uid_ = 0;
};

std::vector<long long> ids(const Json& list) {
  std::vector<long long> out;
  for (const auto& e : list) out.push_back(e["email_id"].get<long long>());
  return out;
}

}  // namespace

TEST_F(DigestTest, CountsTheLocalDayAndOrdersTheLists) {
  const auto now = at("2026-12-16T09:00");
  // 17:00 UTC on the 15th is 01:00 on the 16th here: today.
  long long today_high = mail({"2026-12-15T17:00:00+00:00", "work", "high", true});
  // Without an offset the date is already local.
  mail({"2026-12-16 08:00:00", "promo", "critical", false, false, true});
  long long yesterday_critical = mail({"2026-12-15T09:00:00+08:00", "personal", "critical", false, true});
  long long answered = mail({"2026-12-14T10:00:00+08:00", "work", "normal", true, true});
  draft_for(answered, "sent");
  long long drafted = mail({"2026-12-13T10:00:00+08:00", "work", "normal", true, true});
  draft_for(drafted, "pending_review");
  mail({"2026-12-01T10:00:00+08:00", "work", "critical", true});  // outside the window
  long long undated = mail({"", "social", "high"});

  Json d = ai::collect_digest_stats(now);
  EXPECT_EQ(d["date"], "2026-12-16");
  EXPECT_EQ(d["overview"], Json::parse(R"({"new_today": 2, "unread": 2, "auto_archived": 1, "need_reply": 2})"));
  EXPECT_EQ(d["by_category"], Json::parse(
      R"({"work": 1, "personal": 0, "notification": 0, "verification": 0, "promo": 1, "social": 0})"));
  ASSERT_EQ(d["trend"].size(), 7u);
  EXPECT_EQ(d["trend"][0], Json::parse(R"({"day": "2026-12-10", "count": 0})"));
  EXPECT_EQ(d["trend"][3], Json::parse(R"({"day": "2026-12-13", "count": 1})"));
  EXPECT_EQ(d["trend"][6], Json::parse(R"({"day": "2026-12-16", "count": 1})"));  // the archived promo is left out
  EXPECT_EQ(d["by_account"], Json::parse(
      R"([{"email": "me@example.com", "color": "#111111", "count": 2, "unread": 2}])"));
  // A critical message from yesterday before a high one from today; the promo is never important.
  EXPECT_EQ(ids(d["important"]), (std::vector<long long>{yesterday_critical, today_high, undated}));
  EXPECT_EQ(ids(d["need_reply"]), (std::vector<long long>{today_high, drafted}));
  EXPECT_EQ(d["need_reply"][0]["has_draft"], false);
  EXPECT_EQ(d["need_reply"][1]["has_draft"], true);
  EXPECT_EQ(d["need_reply"][1]["sender"], "a@example.com");
}

TEST_F(DigestTest, EmptyMailboxAndCaps) {
  const auto now = at("2026-12-16T09:00");
  Json empty = ai::collect_digest_stats(now);
  EXPECT_EQ(empty["overview"], Json::parse(R"({"new_today": 0, "unread": 0, "auto_archived": 0, "need_reply": 0})"));
  EXPECT_EQ(empty["trend"].size(), 7u);
  EXPECT_EQ(empty["by_category"].size(), 6u);
  EXPECT_TRUE(empty["need_reply"].empty() && empty["important"].empty() && empty["by_account"].empty());

  for (int i = 0; i < 25; ++i) mail({"2026-12-16T08:00:00+08:00", "work", "high", true});
  Json full = ai::collect_digest_stats(now);
  EXPECT_EQ(full["need_reply"].size(), ai::DIGEST_NEED_REPLY_CAP);
  EXPECT_EQ(full["overview"]["need_reply"], 25);
  EXPECT_EQ(full["important"].size(), ai::DIGEST_IMPORTANT_CAP);
}

TEST_F(DigestTest, RebuildKeepsDismissalsAndBriefUntilTheNextDay) {
  app::Service service(app::ServiceOptions{{}, [] {}});
  auto dismiss = [&](long long id) { return send(service, "POST", "/api/digest/important/" + std::to_string(id) + "/dismiss", ""); };
  auto page = [&] { return body_json(get(service, "/api/digest")); };

  EXPECT_EQ(body_json(dismiss(1))["detail"], ai::DIGEST_NONE);
  Json empty = page();
  EXPECT_EQ(empty["dates"], Json::array());
  EXPECT_TRUE(empty["digest"].is_null() && empty["generated_at"].is_null());
  EXPECT_EQ(empty["brief_running"], false);

  long long a = mail({"2026-12-16T08:00:00+08:00", "work", "critical"});
  long long b = mail({"2026-12-16T08:10:00+08:00", "work", "high"});
  ai::store_brief("**今日要点**", at("2026-12-16T09:00"));
  ai::build_digest(at("2026-12-16T10:00"));  // the statistics again: the brief stays
  EXPECT_EQ(dismiss(a).status, 200);
  EXPECT_EQ(dismiss(a).status, 200);  // twice: still one entry
  auto missing = dismiss(b + 100);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_json(missing)["detail"], ai::DIGEST_NOT_IMPORTANT);

  ai::build_digest(at("2026-12-16T11:00"));
  Json shown = page();
  EXPECT_EQ(shown["dates"], Json::parse(R"(["2026-12-16"])"));
  EXPECT_EQ(ids(shown["digest"]["important"]), (std::vector<long long>{b}));
  EXPECT_EQ(shown["digest"]["dismissed_important"], Json::array({a}));
  EXPECT_FALSE(shown["digest"].contains("agent_brief"));  // the brief switch is off
  db::set_setting("agent_brief_enabled", true);
  EXPECT_EQ(page()["digest"]["agent_brief"], "**今日要点**");

  ai::build_digest(at("2026-12-17T09:00"));
  Json next = page();
  EXPECT_EQ(next["dates"], Json::parse(R"(["2026-12-17", "2026-12-16"])"));
  EXPECT_FALSE(next["digest"].contains("agent_brief"));
  EXPECT_FALSE(next["digest"].contains("dismissed_important"));
  EXPECT_EQ(ids(next["digest"]["important"]), (std::vector<long long>{a, b}));
  EXPECT_EQ(notifications("今日邮件摘要已生成"), 3);
}

// A snapshot stored before the mail arrived must not be what the page counts:
// the figures are live, the stored digest carries the time it was made.
TEST_F(DigestTest, PageCountsLiveAndDatesTheStoredDigest) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ai::build_digest(now);  // an empty mailbox: all zero
  const std::string today = ai::local_date_of(now);
  mail({today + "T00:30:00+08:00", "work", "normal"});
  mail({today + "T00:40:00+08:00", "work", "normal", false, /*read=*/true});
  mail({"2020-01-01T08:00:00+08:00", "work", "normal"});  // unread, long before the window
  Json page = ai::digest_page(false, now);
  EXPECT_EQ(page["digest"]["overview"]["new_today"], 0);  // the snapshot as stored
  EXPECT_EQ(page["live"]["new_today"], 2);
  EXPECT_EQ(page["live"]["unread"], 2);
  ASSERT_TRUE(page["generated_at"].is_string());
  EXPECT_EQ(page["generated_at"].get<std::string>().substr(0, 10), today);
}

TEST_F(DigestTest, BriefFallsBackToTheStatistics) {
  const auto now = at("2026-12-16T08:30");
  struct Case {
    const char* name;
    ai::BriefAgent agent;
    const char* title;
    bool brief_stored;
  };
  const std::string long_text(800, 'x');
  const std::vector<Case> cases = {
      {"no agent yet", {}, "AI 摘要未产出，已生成统计摘要", false},
      {"no text", [](const ai::BriefRequest&) { return std::string("  \n"); }, "AI 摘要未产出，已生成统计摘要", false},
      {"run fails", [](const ai::BriefRequest&) -> std::string { throw std::runtime_error("model down"); },
       "AI 摘要失败，已生成统计摘要", false},
      {"text", [&](const ai::BriefRequest& r) {
         EXPECT_EQ(r.question, ai::SCHEDULER_BRIEF_QUESTION);
         EXPECT_EQ(r.origin, "scheduler");
         EXPECT_EQ(r.account_ids, (std::vector<long long>{account_}));
         EXPECT_EQ(r.allowed_tools.size(), 10u);
         return long_text;
       }, "AI 摘要已生成", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::get_conn().exec("DELETE FROM digest_history; DELETE FROM notifications;");
    ai::set_brief_agent(c.agent);
    ASSERT_TRUE(ai::start_daily_brief("scheduler", now));
    ASSERT_TRUE(ai::wait_brief_idle(std::chrono::seconds(10)));
    EXPECT_EQ(notifications(c.title), 1);
    EXPECT_EQ(db::get_setting("agent_brief_last_run"), "2026-12-16");
    auto stored = db::get_conn().one("SELECT content_json FROM digest_history WHERE date = '2026-12-16'");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Json::parse(stored->text("content_json")).contains("agent_brief"), c.brief_stored);
    EXPECT_EQ(notifications("今日邮件摘要已生成"), c.brief_stored ? 0 : 1);
  }
  auto body = db::get_conn().one("SELECT body FROM notifications WHERE title = 'AI 摘要已生成'")->text("body");
  // The brief's own 500 characters, its ellipsis and the closing line are stored whole.
  const std::string expected = std::string(500, 'x') + "…\n\n—— 拟好的回复草稿在待审列表；点击前往「每日摘要」页看完整排版";
  EXPECT_EQ(ai::brief_notification_body(long_text), expected);
  EXPECT_EQ(body, expected);
}

TEST_F(DigestTest, OneBriefAtATimeAndManualStartsStampTheDay) {
  app::Service service(app::ServiceOptions{{}, [] {}});  // before the seam is replaced below
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ai::set_brief_agent([released](const ai::BriefRequest&) {
    released.wait();
    return std::string("简报");
  });
  db::set_setting("agent_brief_enabled", true);
  auto generate = [&] { return send(service, "POST", "/api/digest/generate", ""); };
  EXPECT_EQ(generate().status, 400);  // no AI configuration yet
  Json profile = ai::create_profile({.name = "p", .base_url = "http://127.0.0.1:9/v1", .model = "m", .api_key = "k"});
  ai::activate_profile(profile["id"].get<std::string>());

  ASSERT_TRUE(ai::start_daily_brief("manual", at("2026-12-16T07:00")));
  EXPECT_TRUE(body_json(get(service, "/api/digest"))["brief_running"]);
  auto second = generate();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(body_json(second)["detail"], ai::BRIEF_RUNNING);
  EXPECT_FALSE(ai::start_daily_brief("manual", at("2026-12-17T07:00")));
  EXPECT_EQ(db::get_setting("agent_brief_last_run"), "2026-12-16");  // the refused starts stamped nothing
  // While it runs, the tick neither starts another brief nor builds the statistics.
  EXPECT_EQ(ai::run_daily_output(at("2026-12-16T08:30")), "");
  release.set_value();
  ASSERT_TRUE(ai::wait_brief_idle(std::chrono::seconds(10)));
  EXPECT_EQ(ai::run_daily_output(at("2026-12-16T08:31")), "");  // stamped by hand: not again today
  EXPECT_TRUE(ai::digest_exists_for("2026-12-16"));
}
