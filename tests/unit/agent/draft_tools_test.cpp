// The agent's draft tools on the local draft table: what they refuse, the
// reply subject and default subject of a new draft, the columns an update
// names, and a send held back by a blocker of the rule checks.
#include "unit/agent/agent_fixture.hpp"

#include "agent/registry.hpp"
#include "compose/outbox.hpp"
#include "db/settings.hpp"

#include <filesystem>
#include <fstream>

using namespace velmo;
using namespace velmo::test;

namespace {

// Drives the draft tools through agent::execute as account 1 and checks both the returned JSON and
// the rows left in user_drafts. A refusal comes back as an "error" text, while a successful answer
// is also handed to summarize_result for the line a user would read. Drafts are seeded by fixture
// helpers or plain inserts, so a test can choose the account and status. The template test is one
// chain: the settings and the file on disk must exist before the template call, and the signature
// steps then work on the draft it made.
class DraftTools : public AgentTest {};

TEST_F(DraftTools, RefusalsAndAnswers) {
  long long draft = add_draft(1, "a@b.example");
  long long other = add_draft(2, "c@d.example");
  db::get_conn().run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) VALUES(1, 'x@y', 's', '', 'sent')");
  long long sent = db::get_conn().last_insert_id();
  struct Case {
    const char* tool;
    Json args;
    std::string error;
  };
  // None of these calls may change a draft, because the same pending one is updated and discarded
  // further down. Blank text counts as absent: a recipient of one space is an empty recipient, and
  // a subject of two spaces is no change at all. The two schedule cases differ in how far they
  // get: 明天 is not an ISO time, while the year 2000 parses and then fails for lying in the past.
  for (const auto& tc : std::vector<Case>{
           {"create_draft", Json{{"to", " "}, {"body", "x"}}, "收件人与正文不能为空"},
           {"update_draft", Json{{"draft_id", 99999}, {"to", "a@b"}}, "草稿不存在"},
           {"update_draft", Json{{"draft_id", other}, {"to", "a@b"}}, "草稿不属于当前会话的账号范围"},
           {"update_draft", Json{{"draft_id", sent}, {"to", "a@b"}}, "草稿状态为 sent，不可修改"},
           {"update_draft", Json{{"draft_id", draft}, {"subject", "  "}}, "未提供任何要修改的字段（to/subject/body）"},
           {"schedule_draft", Json{{"draft_id", draft}, {"send_at", "明天"}}, "send_at 需为 ISO 时间（如 2026-09-15T09:00:00）"},
           {"schedule_draft", Json{{"draft_id", draft}, {"send_at", "2000-01-01T09:00:00"}}, "定时时间必须晚于当前时间"},
           {"discard_draft", Json{{"draft_id", sent}}, "草稿状态为 sent，不可丢弃"},
       }) {
    EXPECT_EQ(agent::execute(tc.tool, tc.args, 1)["error"], tc.error) << tc.tool << " " << tc.args.dump();
  }

  // No subject is passed to create_draft below, so it has to come from this mail. Since it already
  // begins with 回复：, a second prefix must not be added.
  long long email = add_email(1, "回复：报价", "boss@corp.example");
  Json created = agent::execute("create_draft", Json{{"to", "boss@corp.example"}, {"body", "**好的**"}, {"email_id", email}}, 1);
  EXPECT_EQ(agent::summarize_result("create_draft", created), "草稿 #" + created["draft_id"].dump() + " 已进入待审");
  auto row = db::get_conn().one("SELECT subject, in_reply_to, status, origin, body_html FROM user_drafts WHERE id = ?",
                                {created["draft_id"].get<long long>()});
  EXPECT_EQ(row->text("subject"), "回复：报价");  // already a reply form
  EXPECT_EQ(row->integer("in_reply_to"), email);
  EXPECT_EQ(row->text("origin"), "ai");
  // The body argument is Markdown and is stored as HTML: **好的** becomes a strong element.
  EXPECT_NE(row->text("body_html").find("<strong>好的</strong>"), std::string::npos);
  Json plain = agent::execute("create_draft", Json{{"to", "x@y.example"}, {"body", "hi"}}, 1);
  EXPECT_EQ(db::get_conn().one("SELECT subject FROM user_drafts WHERE id = ?", {plain["draft_id"].get<long long>()})->text("subject"),
            "（无主题）");

  // The answer names table columns, not arguments: to becomes to_addrs and body becomes body_html.
  // JSON arrays compare in order, so to_addrs must come first although the call gives body first.
  EXPECT_EQ(agent::execute("update_draft", Json{{"draft_id", draft}, {"body", "新"}, {"to", "n@b"}}, 1)["updated"],
            (Json{"to_addrs", "body_html"}));
  EXPECT_EQ(agent::execute("discard_draft", Json{{"draft_id", draft}}, 1)["discarded"], draft);
}

TEST_F(DraftTools, ABlockerStopsTheSend) {
  // With this setting off the send is still refused, so the blocker does not depend on it.
  db::set_setting("ai_send_review", false);
  db::get_conn().run("INSERT INTO user_drafts(account_id, to_addrs, subject, body_html, status) VALUES(1, 'x@y', '', '<p>hi</p>', 'pending_review')");
  long long id = db::get_conn().last_insert_id();
  Json out = agent::execute("send_draft", Json{{"draft_id", id}}, 1);
  ASSERT_TRUE(out.contains("error"));
  // rfind with position 0 can match at the start of the text and nowhere else, which makes this a
  // prefix check.
  EXPECT_EQ(out["error"].get<std::string>().rfind("发送前检查未通过，先修正再发：", 0), 0u);
  EXPECT_EQ(out["issues"][0]["severity"], "blocker");
  // A refused send must leave the status as it was, so the user can correct the draft and try
  // again.
  EXPECT_EQ(db::get_conn().one("SELECT status FROM user_drafts WHERE id = ?", {id})->text("status"), "pending_review");
}

TEST_F(DraftTools, TemplatesAndSignatures) {
  EXPECT_EQ(agent::execute("apply_template", Json{{"template_id", "t1"}, {"to", "a@b.example"}}, 1)["error"], "模板不存在，可用：（无模板）");
  // The padded subject is expected back trimmed. Two attachments are declared so that one can be
  // present on disk and the other absent.
  db::set_setting("compose_templates",
                  Json::array({Json{{"id", "t1"},
                                    {"name", "报价"},
                                    {"content", "您好"},
                                    {"subject", " 报价单 "},
                                    {"attachments", Json::array({Json{{"filename", "a.pdf"}, {"disk_name", "a.pdf"}, {"mime", "application/pdf"}, {"size", 3}},
                                                                 Json{{"filename", "b.pdf"}, {"disk_name", "b.pdf"}, {"mime", "application/pdf"}, {"size", 3}}})}}}));
  EXPECT_EQ(agent::execute("apply_template", Json{{"template_id", "t9"}, {"to", "a@b.example"}}, 1)["error"], "模板不存在，可用：报价(t1)");
  auto dir = compose::template_files_dir("t1");
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before apply_template reads it.
  std::ofstream(dir / "a.pdf") << "pdf";  // b.pdf is missing on disk
  Json made = agent::execute("apply_template", Json{{"template_id", "t1"}, {"to", "a@b.example"}, {"extra", "补充"}}, 1);
  ASSERT_TRUE(made.contains("draft_id")) << made.dump();
  // An attachment without a file is skipped rather than failing the call: two declared, one
  // copied, and one row counted below.
  EXPECT_NE(made["hint"].get<std::string>().find("；模板附件已复制 1 个进草稿"), std::string::npos);
  EXPECT_EQ(agent::summarize_result("apply_template", made), "模板草稿 #" + made["draft_id"].dump() + " 已进入待审");
  long long id = made["draft_id"];
  auto row = db::get_conn().one("SELECT subject, body_html FROM user_drafts WHERE id = ?", {id});
  EXPECT_EQ(row->text("subject"), "报价单");
  EXPECT_NE(row->text("body_html").find("补充"), std::string::npos);
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM user_draft_attachments WHERE draft_id = ?", {id}), 1);

  // Has to run before the signatures are saved, as it covers an account that has none.
  EXPECT_EQ(agent::execute("apply_signature", Json{{"draft_id", id}}, 1)["error"], "该账号没有设置签名档");
  db::set_setting("compose_signatures", Json::array({Json{{"account_id", 1}, {"content", "**张三**"}}, Json{{"account_id", 2}, {"content", "李四"}}}));
  Json first = agent::execute("apply_signature", Json{{"draft_id", id}}, 1);
  EXPECT_EQ(agent::summarize_result("apply_signature", first), "签名已追加到草稿 #" + std::to_string(id));
  Json second = agent::execute("apply_signature", Json{{"draft_id", id}}, 1);
  EXPECT_EQ(second["hint"], "草稿已包含该签名，跳过");
  EXPECT_EQ(agent::summarize_result("apply_signature", second), "签名未变更");
  std::string body = db::get_conn().one("SELECT body_html FROM user_drafts WHERE id = ?", {id})->text("body_html");
  // Equal first and last positions mean the name occurs at most once, so the second call added
  // nothing. They are equal too when the name is absent (both npos), hence the next check.
  EXPECT_EQ(body.find("张三"), body.rfind("张三"));
  EXPECT_NE(body.find("张三"), std::string::npos);
  long long other = add_draft(2, "c@d.example");
  EXPECT_EQ(agent::execute("apply_signature", Json{{"draft_id", other}}, 1, agent::Scope{1})["error"],
            "草稿不属于当前会话的账号范围");
}

}  // namespace
