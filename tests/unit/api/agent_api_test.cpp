// The agent routes end to end in process, against the scripted model: the
// event stream's framing and headers, the assistant message stored from the
// events, the earlier message settled by a later stream, decisions, refusals
// and the list limits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/segments.hpp"
#include "extapi/keys.hpp"
#include "unit/api/ai_api_fixture.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

using AgentApi = AiApiTest;

// The external API collects a run instead of streaming it: the approval
// comes back as an item whose run id resumes the run after the decision, and
// the action is recorded as coming from the API.
TEST_F(AgentApi, ExternalChatCollectsApprovalsAndResumesAfterTheDecision) {
  // The external routes are switched on and a key with the agent and write scopes is made before
  // the first call, since that key is all the requests below identify themselves with.
  extapi::set_enabled(true, std::nullopt);
  const std::string key = extapi::create_key("agent", {"agent", "write"}, std::nullopt)["key"];
  // Sends with the API key only; with_token is off so that the app's own token cannot be what lets
  // the request in. A status other than 200 is reported with its body, but the body is still
  // returned.
  auto ext = [&](const std::string& path, const Json& body) {
    Call c{.method = "POST", .path = path, .body = body.dump(), .with_token = false};
    c.headers.emplace_back("x-api-key", key);
    auto res = test::call(*service_, c);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return body_json(res);
  };
  long long email = add_email(1, "周报", "boss@corp.example");
  // The scripted model answers from a queue, so a reply has to be pushed before the request that
  // consumes it. This one is a tool call, which stops the run at the approval, and the text for
  // the next turn is pushed only after the decision.
  llm.push(calls({{"c1", "set_category", R"({"ids": [)" + std::to_string(email) + R"(], "needs_reply": true})"}}));
  Json paused = ext("/api/ext/v1/agent/chat", {{"question", "把周报标成待回复"}, {"account_ids", {1}}});
  // ASSERT rather than EXPECT, because the next line indexes the first approval.
  ASSERT_EQ(paused["approvals"].size(), 1u) << paused.dump();
  Json approval = paused["approvals"][0];
  EXPECT_EQ(approval["tool"], "set_category");
  EXPECT_EQ(approval["meta"].is_object(), true);
  // The collected events leave out the text pieces, which only a streaming client has a use for;
  // the whole text is in "answer".
  for (const auto& e : paused["events"]) EXPECT_NE(e["type"], "text_delta");
  EXPECT_EQ(call("GET", "/api/ai/agent/actions")["actions"][0]["origin"], "api");

  // Approving executes the action at once, but the run itself stays paused until the resume call
  // below.
  Json decided = ext("/api/ext/v1/agent/actions/" + std::to_string(approval["action_id"].get<long long>()) + "/decide",
                     {{"decision", "approve"}});
  EXPECT_EQ(decided["status"], "executed");
  llm.push(LlmReply::text("已标记。"));
  Json done = ext("/api/ext/v1/agent/resume", {{"run_id", approval["run_id"]}});
  EXPECT_EQ(done["answer"], "已标记。");
  EXPECT_EQ(done["approvals"], Json::array());
  EXPECT_EQ(done["events"].back()["type"], "done");
}

// The same pause, decision and resume through the app's streaming routes, this time within a chat
// session, so the stored messages can be followed: two after the pause, three after the resume.
TEST_F(AgentApi, ApprovalPausesDecisionSettlesAndResumeStoresAnEcho) {
  long long session = call("POST", "/api/ai/chats", "{}")["session"]["id"];
  long long email = add_email(1, "周报", "boss@corp.example");
  llm.push(calls({{"c1", "set_category", R"({"ids": [)" + std::to_string(email) + R"(], "needs_reply": true})"}}));
  auto res = raw("POST", "/api/ai/agent/stream",
                 R"({"question": "把周报标成待回复", "account_ids": [1], "session_id": )" + std::to_string(session) + "}");
  auto ev = frames(res);
  // Non-ASCII text travels unescaped.
  EXPECT_NE(res.body.find("set_category"), std::string::npos);
  EXPECT_EQ(res.body.find("\\u"), std::string::npos);
  Json approval;
  // Json starts out as null, so the is_object check below fails when no approval event arrived.
  for (const auto& e : ev)
    if (e["type"] == "approval_required") approval = e;
  ASSERT_TRUE(approval.is_object()) << res.body;
  long long action = approval["action_id"], run = approval["run_id"];

  // The assistant message is already stored while the run is only paused, next to the user's
  // question.
  Json msgs = messages(session);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  Json segs = msgs[1]["segments"];
  ASSERT_TRUE(segs.is_array());
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0]["kind"], "step");
  EXPECT_EQ(segs[0]["status"], "waiting");
  // The step and the approval card both stem from one action, and this id is what lets a later
  // stream find and settle them.
  EXPECT_EQ(segs[0]["action_id"], action);
  EXPECT_EQ(segs[1]["kind"], "approval");
  EXPECT_EQ(segs[1]["run_id"], run);
  // The card has no status until the action is decided; the settled text appears in it further
  // down.
  EXPECT_FALSE(segs[1].contains("status"));
  // The model has called a tool but written nothing, so a fixed placeholder stands in as the
  // content.
  EXPECT_EQ(msgs[1]["content"], agent::NO_TEXT_CONTENT);

  // A refused decision leaves the action open, as the approval right after it still succeeds.
  EXPECT_EQ(call("POST", "/api/ai/agent/action/" + std::to_string(action) + "/decide", R"({"decision": "maybe"})", 400)
                ["detail"],
            "decision 需为 approve/reject");
  Json decided = call("POST", "/api/ai/agent/action/" + std::to_string(action) + "/decide", R"({"decision": "approve"})");
  EXPECT_EQ(decided["status"], "executed");

  llm.push(LlmReply::text("已标记。"));
  auto resumed = frames(raw("POST", "/api/ai/agent/resume", R"({"run_id": )" + std::to_string(run) + "}"));
  EXPECT_EQ(resumed.back()["type"], "done");
  msgs = messages(session);
  ASSERT_EQ(msgs.size(), 3u);
  // The earlier message is settled; the new one starts with an echo step.
  EXPECT_EQ(msgs[1]["segments"][0]["status"], "ok");
  EXPECT_EQ(msgs[1]["segments"][1]["status"], "已执行");
  Json now = msgs[2]["segments"];
  // The resumed message repeats the executed step, marked as an echo, ahead of the model's text.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["echo"], true);
  EXPECT_EQ(now[0]["status"], "ok");
  // The streamed pieces are replaced by the complete text: one text segment.
  EXPECT_EQ(now[1], (Json{{"kind", "text"}, {"content", "已标记。"}}));
  EXPECT_EQ(msgs[2]["content"], "已标记。");

  Json detail = call("GET", "/api/ai/agent/runs/" + std::to_string(run));
  EXPECT_EQ(detail["run"]["status"], "done");
  EXPECT_EQ(detail["resumable"], false);
  // Nothing is left waiting once the run is done, so there is neither a pending approval nor
  // anything to resume.
  EXPECT_EQ(detail["pending"], nullptr);
  EXPECT_EQ(call("GET", "/api/ai/agent/runs/999999", "", 404)["detail"], "运行不存在");
  Json actions = call("GET", "/api/ai/agent/actions?status=executed")["actions"];
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["account_email"], "me@home.example");
  EXPECT_EQ(actions[0]["undoable"], true);
  // The answer counts the actions undone, here the one approved above.
  EXPECT_EQ(call("POST", "/api/ai/agent/action/" + std::to_string(action) + "/undo")["undone"], 1);
}

// The mode is checked only after the question has been stored, so the session keeps one message
// and the refusal travels as an event in the stream. An unknown session is caught earlier and gets
// a plain 404.
TEST_F(AgentApi, ABadModeIsOneErrorFrameAndStoresNoAnswer) {
  long long session = call("POST", "/api/ai/chats", "{}")["session"]["id"];
  auto ev = frames(raw("POST", "/api/ai/agent/stream",
                       R"({"question": "你好", "mode": "manual", "session_id": )" + std::to_string(session) + "}"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Json{{"type", "error"}, {"error", "mode 需为 approval/auto"}}));
  Json msgs = messages(session);
  ASSERT_EQ(msgs.size(), 1u);  // the question only
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(call("POST", "/api/ai/agent/stream", R"({"question": "x", "session_id": 999999})", 404)["detail"],
            "会话不存在");
  // A limit of 0 still returns one run when there is one, as ListLimitsAndClearing shows, so an
  // empty list means the refused request recorded no run.
  EXPECT_EQ(call("GET", "/api/ai/agent/runs?limit=0")["runs"].size(), 0u);
}

TEST_F(AgentApi, ListLimitsAndClearing) {
  for (int i = 0; i < 3; ++i) {
    // Each run takes one reply from the queue, so the push belongs inside the loop.
    llm.push(LlmReply::text("好"));
    frames(raw("POST", "/api/ai/agent/stream", R"({"question": "hi", "account_ids": [1]})"));
  }
  // With three runs stored, a limit of 0 is raised to 1 instead of returning nothing or
  // everything.
  EXPECT_EQ(call("GET", "/api/ai/agent/runs?limit=0")["runs"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/ai/agent/runs")["runs"].size(), 3u);
  // The runs above only produced text and recorded no actions, so these two rows are the whole
  // table and the counts below are exact.
  db::get_conn().run("INSERT INTO ai_actions(tool, status) VALUES('mark_emails', 'failed'), ('mark_emails', 'executed')");
  EXPECT_EQ(call("GET", "/api/ai/agent/actions?limit=1000")["actions"].size(), 2u);
  // Without a scope only one of the two rows is deleted, so the default is narrower than "all".
  EXPECT_EQ(call("DELETE", "/api/ai/agent/actions")["deleted"], 1);
  // An unknown scope is reported under "error", not under "detail" as the refusals elsewhere in
  // these tests are.
  EXPECT_EQ(call("DELETE", "/api/ai/agent/actions?scope=bogus")["error"], "scope 需为 old/failed/all");
}

// Feeds hand-written events straight to the segment functions, with no service or database, to
// reach cases that depend on which ids an event carries.
TEST(AgentSegments, BuiltFromEvents) {
  // Rejected and resumed: the result has no action id, so a fresh fail step.
  Json rejected = agent::build_segments(Json::array({
      Json{{"type", "run_started"}, {"run_id", 1}},
      Json{{"type", "tool_result"}, {"tool", "archive_emails"}, {"call_id", "c"}, {"ok", false}, {"summary", "用户已拒绝该操作"}},
  }));
  // run_started adds no segment, and with no earlier call to copy from, the step's args are an
  // empty object.
  EXPECT_EQ(rejected, Json::array({Json{{"kind", "step"}, {"tool", "archive_emails"}, {"call_id", "c"}, {"args", Json::object()},
                                        {"status", "fail"}, {"summary", "用户已拒绝该操作"}}}));
  EXPECT_EQ(agent::segments_text(rejected), agent::NO_TEXT_CONTENT);
  // Auto mode: the executed write's result carries an action id no step has.
  Json auto_mode = agent::build_segments(Json::array({
      Json{{"type", "tool_call"}, {"tool", "archive_emails"}, {"call_id", "c"}, {"args", {{"ids", {1}}}}},
      Json{{"type", "tool_result"}, {"tool", "archive_emails"}, {"call_id", "c"}, {"ok", true}, {"summary", "已归档 1 封"}, {"action_id", 9}},
      Json{{"type", "error"}, {"error", ""}},
  }));
  // Each of the three events yields its own segment. The call's step stays "running" because
  // action id 9 matches no step, so the result is added as an echo instead of updating it.
  ASSERT_EQ(auto_mode.size(), 3u);
  EXPECT_EQ(auto_mode[0]["status"], "running");
  EXPECT_EQ(auto_mode[1]["echo"], true);
  // An error event with empty text gets a default message, so the segment is not blank.
  EXPECT_EQ(auto_mode[2], (Json{{"kind", "error"}, {"content", "执行出错"}}));
  // A rejection settles the card as rejected.
  Json card = Json::array({Json{{"kind", "approval"}, {"action_id", 4}}});
  // settle_segments edits the array in place and returns whether it settled anything. The second
  // call for action 4 finds the card already settled and returns false.
  EXPECT_TRUE(agent::settle_segments(card, 4, false, "已拒绝"));
  EXPECT_EQ(card[0]["status"], "已拒绝");
  EXPECT_FALSE(agent::settle_segments(card, 4, true, "x"));
}

}  // namespace
