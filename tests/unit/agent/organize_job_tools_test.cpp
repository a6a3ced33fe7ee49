// The agent's background organising run and its daily brief: the job is asked
// for the session's own account only, and a saved brief lands on today's
// digest page.
#include "unit/agent/agent_fixture.hpp"

#include "agent/registry.hpp"
#include "ai/digest.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

class OrganizeJobTools : public AgentTest {};

TEST_F(OrganizeJobTools, OrganizeJobAndBrief) {
  EXPECT_EQ(agent::execute("start_organize", Json{{"account_id", 2}}, 1, agent::Scope{1})["error"],
            "账号不在当前会话范围内，已拒绝执行");
  Json started = agent::execute("start_organize", Json::object(), 1);
  ASSERT_TRUE(started.contains("job_id")) << started.dump();
  EXPECT_EQ(agent::summarize_result("start_organize", started), "AI 整理已开始（任务 " + started["job_id"].dump() + "）");
  auto job = db::get_conn().one("SELECT kind, account_id FROM jobs WHERE id = ?", {started["job_id"].get<long long>()});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text("kind"), "organize");
  EXPECT_EQ(job->integer("account_id"), 1);

  Json brief = agent::execute("save_brief", Json{{"text", "## 今日要点"}}, 1);
  ASSERT_TRUE(brief.value("ok", false)) << brief.dump();
  EXPECT_TRUE(ai::digest_exists_for(brief["date"].get<std::string>()));
  EXPECT_EQ(agent::summarize_result("save_brief", brief), "完成");
}

}  // namespace
