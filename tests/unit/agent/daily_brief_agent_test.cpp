// The daily brief run by the agent: an unattended run limited to the brief's
// tools whose answer is stored as the day's brief, with its notification.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/daily_brief.hpp"
#include "ai/digest.hpp"
#include "app/mail_scheduler.hpp"
#include "unit/agent/agent_fixture.hpp"
#include "util/time.hpp"

using namespace velmo;
using velmo::test::LlmReply;

class DailyBriefAgent : public test::AgentTest {
 protected:
  void TearDown() override {
    ai::wait_brief_idle(std::chrono::seconds(30));
    ai::set_brief_agent({});
    test::AgentTest::TearDown();
  }
};

TEST_F(DailyBriefAgent, TheRunsAnswerBecomesTheDaysBrief) {
  app::register_brief_agent();
  llm.push(LlmReply::text("**今日要点**：两封邮件等你回复。"));
  const auto now = jobs::system_now();
  ASSERT_TRUE(ai::start_daily_brief("scheduler", now));
  ASSERT_TRUE(ai::wait_brief_idle(std::chrono::seconds(30)));

  auto stored = db::get_conn().one("SELECT content_json FROM digest_history WHERE date = ?", {ai::local_date_of(now)});
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(stored->text("content_json"))["agent_brief"], "**今日要点**：两封邮件等你回复。");
  auto note = db::get_conn().one("SELECT title, body FROM notifications WHERE type = 'digest'");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text("title"), "AI 摘要已生成");
  EXPECT_TRUE(note->text("body").starts_with("今日要点：两封邮件等你回复。")) << note->text("body");

  // The model was offered the brief's tools and nothing that sends, trashes or moves.
  std::set<std::string> offered;
  for (const auto& tool : llm.last().json.value("tools", Json::array())) offered.insert(tool["function"]["name"]);
  const auto& allowed = ai::scheduler_allowed_tools();
  for (const auto& name : offered) EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
  EXPECT_FALSE(offered.empty());
}
