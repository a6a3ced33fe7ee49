// The single-shot AI tasks against the scripted endpoint: the exact messages
// each task sends, how replies are read, and the usage rows they leave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/errors.hpp"
#include "ai/llm_types.hpp"
#include "ai/profiles.hpp"
#include "ai/tasks.hpp"
#include "ai/usage_log.hpp"
#include "db/connection.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "http/error_mapping.hpp"
#include "util/error.hpp"

using namespace velmo;
using namespace velmo::ai;
using velmo::test::FakeLlmServer;
using velmo::test::LlmReply;

namespace {

// Runs each AI task against a scripted model server and compares the whole message list it sends
// with the expected one. A test queues a reply, calls the task, then looks in three places: the
// returned value, the server's last request and the rows in ai_logs. The server, the active
// profile and the database are set up afresh for each test, so request and row counts start at
// zero. Rows are read in the order of their ids, so the calls in a test must keep their order for
// the row indexes to fit.
class AiTasksTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    migrate();
    // The profile points at the scripted server and is made active, so a task that names no
    // profile goes there and carries sk-p1.
    save_profiles(Json::array({Json{{"id", "p1"}, {"name", "测试"}, {"base_url", server.base_url()}, {"model", "test-model"}}}));
    set_active_id("p1");
    security::set_secret("ai_profile_key:p1", "sk-p1");
  }
  // The messages of the last request.
  Json sent() { return server.last().json["messages"]; }
  Json msg(const char* role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }
  std::vector<db::Row> usage_rows() { return db::get_conn().all("SELECT * FROM ai_logs ORDER BY id"); }
  // The token counts are chosen by the test so that they can be found again in the usage row.
  LlmReply reply(const std::string& text, long long prompt = 11, long long completion = 7) {
    LlmReply r = LlmReply::text(text);
    r.prompt_tokens = prompt;
    r.completion_tokens = completion;
    return r;
  }
  FakeLlmServer server;
};

// The prompts are compared in full, so a change to one character of a task's prompt has to be made
// here as well.
const std::string CLASSIFY_SYSTEM =
    "你是邮件分类助手。对给定的每封邮件输出分类结果，只输出纯 JSON 数组，不要任何其他文字。\n"
    "\n"
    "每封邮件输出一个对象：\n"
    "{\"id\": <原样返回的邮件 id>, \"category\": \"<6 选一>\", \"importance\": \"<四选一>\", \"needs_reply\": <布尔>, "
    "\"reason\": \"<不超过20字的中文理由>\"}\n"
    "\n"
    "category 6 选一：\n"
    "- work：工作/业务往来，需要人处理的正式通信\n"
    "- personal：亲友等个人来信\n"
    "- notification：系统通知（订单、账单、部署、安全提醒等自动发送）\n"
    "- verification：验证码/一次性密码\n"
    "- promo：营销/推广/订阅通讯/广告\n"
    "- social：社交网络通知（点赞、关注、评论）\n"
    "\n"
    "importance 四选一：critical（验证码、紧急、账单扣款、安全）、high（明确需要行动或有截止日期）、normal、low（营销、可忽略）。\n"
    "\n"
    "needs_reply 判断：对方明确提问/请求/等待答复才为 true；通知、验证码、营销一律 false。\n"
    "reason 用中文，说明关键依据。";

const std::string REPLY_SYSTEM =
    "你是邮件回复助手，替用户起草回复。要求：\n"
    "1. 语言：跟随来信的语言（中文来信用中文回复，英文来信用英文回复）\n"
    "2. 风格：简洁、专业、礼貌，像真实的工作邮件，不啰嗦不堆砌\n"
    "3. 只输出邮件正文本身（Markdown 格式），不要主题行、不要称呼\"亲爱的用户\"式套话之外的任何解释\n"
    "4. 开头有合适的称呼（如来信人名字），结尾不要自己写签名（用户开启自动签名时，发送前系统会补上默认签名）\n"
    "5. 直接回应来信中的问题/请求；如果来信信息不足，礼貌地提出需要澄清的问题";

const std::string CHAT_SYSTEM =
    "你是 Velmo 的邮件助手，基于用户提供的邮件上下文回答问题。\n"
    "要求：用中文回答（用户明确要求其他语言时除外）；简洁准确；引用邮件内容时注明发件人；\n"
    "不知道就说不知道，不要编造邮件里不存在的内容。";

const std::string REVIEW_SYSTEM =
    "你是邮件发出前的质量审查员。只报告真实、值得提示的问题，不要吹毛求疵、不要评论风格偏好。只输出这个 JSON，"
    "不要输出任何其他文字：{\"blockers\": [\"…\"], \"warns\": [\"…\"]}。blockers=发出去会造成实际损失或尴尬的问题"
    "（如说有附件实际没带、占位符或「某某」没替换、称呼/日期/事实明显错误）；warns=建议改进但不阻塞发送。"
    "没有问题就返回空数组，每条问题用一句话说清位置和原因。";

}  // namespace

TEST_F(AiTasksTest, ClassifyBatchSendsThePromptAndKeepsOnlyUsableResults) {
  std::string reason200;
  for (int i = 0; i < 200; ++i) reason200 += "理";
  // The array sits inside prose and a code fence. Its entries are one without an id, one with an
  // unknown category, one with its id as text and an unknown importance, and one that is complete.
  server.push(reply("好的，结果如下：\n```json\n[{\"category\": \"work\"}, "
                    "{\"id\": 7, \"category\": \"spam\", \"importance\": \"low\"}, "
                    "{\"id\": \"9\", \"category\": \"promo\", \"importance\": \"urgent\", \"needs_reply\": 1, "
                    "\"reason\": \"" + reason200 + "\"}, "
                    "{\"id\": 12, \"category\": \"verification\", \"importance\": \"critical\", \"needs_reply\": false, \"reason\": \"验证码\"}]\n```",
                    120, 30));
  std::vector<ClassifyItem> items = {
      {12, "您的验证码", "noreply@bank.example", "验证码 123456\n五分钟内有效\n"},
      {7, "大促", "shop@example.com", "全场五折"},
      {9, "订阅", "news@example.com", "  第一行\n第二行  "},
      {44, "没被分类", "a@example.com", ""},
  };
  auto results = classify_batch(items, 3);
  // Items 12 and 9 remain. Item 7 fell out because of its category and item 44 because the reply
  // does not mention it. The reply lists 9 before 12, but the result follows the request.
  ASSERT_EQ(results.size(), 2u);  // in the order of the items
  EXPECT_EQ(results[0].id, 12);
  EXPECT_EQ(results[0].category, "verification");
  EXPECT_EQ(results[0].importance, "critical");
  EXPECT_FALSE(results[0].needs_reply);
  EXPECT_EQ(results[0].reason, "验证码");
  EXPECT_EQ(results[1].id, 9);
  // An unknown importance becomes normal instead of discarding the entry, unlike an unknown
  // category.
  EXPECT_EQ(results[1].importance, "normal");
  // The reply gives the number 1 here, which is read as true.
  EXPECT_TRUE(results[1].needs_reply);
  // The limit is 120 characters. Each takes three bytes in UTF-8, so 360 of the 600 bytes remain.
  EXPECT_EQ(results[1].reason, std::string(reason200.substr(0, 120 * 3)));

  // Each body is put on one line, so its line breaks cannot be confused with those that separate
  // the messages. An empty body leaves its label with nothing after it.
  EXPECT_EQ(sent(), Json::array({msg("system", CLASSIFY_SYSTEM),
                                 msg("user",
                                     "请分类以下 4 封邮件：\n\n"
                                     "--- id=12 ---\n发件人: noreply@bank.example\n主题: 您的验证码\n正文: 验证码 123456 五分钟内有效\n"
                                     "--- id=7 ---\n发件人: shop@example.com\n主题: 大促\n正文: 全场五折\n"
                                     "--- id=9 ---\n发件人: news@example.com\n主题: 订阅\n正文: 第一行 第二行\n"
                                     "--- id=44 ---\n发件人: a@example.com\n主题: 没被分类\n正文: ")}));
  EXPECT_EQ(server.last().json["max_tokens"], 2000);
  EXPECT_EQ(server.last().authorization, "Bearer sk-p1");
  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_json()["task_type"], "classify");
  EXPECT_EQ(rows[0].integer("account_id"), 3);
  EXPECT_EQ(rows[0].text("model"), "test-model");
  EXPECT_EQ(rows[0].integer("prompt_tokens"), 120);
  EXPECT_EQ(rows[0].integer("completion_tokens"), 30);
  EXPECT_EQ(rows[0].integer("ok"), 1);
  // The summary counts the four messages sent, not the two results kept.
  EXPECT_EQ(rows[0].text("summary"), "4 封");
}

TEST_F(AiTasksTest, ClassifyReplyThatIsNotJsonGivesNothingButCountsAsSuccess) {
  // Plain prose and a single object are both treated as no results, since the task expects an
  // array.
  for (const char* text : {"抱歉，我无法完成这个任务。", "{\"id\": 1, \"category\": \"work\"}"}) {
    server.push(reply(text));
    EXPECT_TRUE(classify_batch({{1, "s", "a@b", "x"}}).empty()) << text;
  }
  // The array is found between other words, and an entry with just an id and a category is enough.
  server.push(reply("以下是结果 [{\"id\": 1, \"category\": \"social\"}] 谢谢"));
  EXPECT_EQ(classify_batch({{1, "s", "a@b", "x"}}).at(0).category, "social");
  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 3u);
  // The model did answer, so the rows count as successes even where nothing could be read from the
  // reply.
  for (const auto& r : rows) EXPECT_EQ(r.integer("ok"), 1);
  EXPECT_TRUE(rows[0].is_null("account_id"));
}

TEST_F(AiTasksTest, ReplyDraftPrompts) {
  // The style text belongs to account 5. It is added to the system prompt when the draft is made
  // for that account.
  db::get_conn().run("INSERT INTO accounts(id, email, imap_server, style_prompt) VALUES(5, 'me@x.com', 'imap.x.com', ?)",
                     {"语气轻松，署名用小王"});
  std::string subject(100, 's');
  // The plain text is blank, so the body comes from the HTML: paragraphs become lines, the script
  // is dropped and the spaces at the line ends go.
  ReplySource m{subject, "张三", "zhang@example.com", "2024-05-01T10:00:00+08:00", " \n ",
                "<p>周五&nbsp;</p><p>开会？</p><script>x()</script><div> 请确认 </div>"};
  server.push(reply("\n张三你好：\n\n可以。\n"));
  // The blank lines around the reply are removed, while the one inside it stays.
  EXPECT_EQ(generate_reply_draft(m, "me@x.com", std::string("语气正式些"), 5), "张三你好：\n\n可以。");
  EXPECT_EQ(sent(), Json::array({msg("system", REPLY_SYSTEM + "\n\n用户的文风要求（起草时请遵循）：语气轻松，署名用小王"),
                                 msg("user", "请以 me@x.com 的身份，给以下来信写一封回复草稿。\n\n来信信息：\n"
                                             "- 发件人：张三（zhang@example.com）\n- 主题：" + subject + "\n"
                                             "- 日期：2024-05-01T10:00:00+08:00\n\n来信正文：\n周五\n开会？\n请确认"
                                             "\n\n用户的额外要求：语气正式些")}));

  // No name, no date, no body at all, no account: the address, empty texts, the placeholder, no style.
  ReplySource bare{"问候", "", "li@example.com", "", "", ""};
  generate_reply_draft(bare, "me@x.com");
  EXPECT_EQ(sent(), Json::array({msg("system", REPLY_SYSTEM),
                                 msg("user", "请以 me@x.com 的身份，给以下来信写一封回复草稿。\n\n来信信息：\n"
                                             "- 发件人：li@example.com（li@example.com）\n- 主题：问候\n- 日期：\n\n"
                                             "来信正文：\n（正文为空）")}));
  // A long plain body is cut to 4000 characters.
  ReplySource longer{"长", "", "l@example.com", "", std::string(5000, 'b'), ""};
  generate_reply_draft(longer, "me@x.com");
  // The two checks together fix the cut: a run of 4000 is there, a run of 4001 is not.
  EXPECT_NE(sent()[1]["content"].get<std::string>().find(std::string(4000, 'b') + ""), std::string::npos);
  EXPECT_EQ(sent()[1]["content"].get<std::string>().find(std::string(4001, 'b')), std::string::npos);

  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("task_type"), "draft");
  EXPECT_EQ(rows[0].integer("account_id"), 5);
  // The summary is the subject cut from 100 characters to 80, although the prompt carried it
  // whole.
  EXPECT_EQ(rows[0].text("summary"), std::string(80, 's'));
}

TEST_F(AiTasksTest, ChatSendsTheLastSixHistoryMessages) {
  std::vector<ChatTurn> history;
  // Even turns are the user's and odd ones the assistant's. Of the ten, numbers 4 to 9 are sent.
  for (int i = 0; i < 10; ++i) history.push_back({i % 2 ? "assistant" : "user", "第" + std::to_string(i) + "条"});
  // The tail after the first 8000 characters must not show up in the message.
  std::string context = std::string(8000, 'c') + "超出的部分";
  server.push(reply("  答案  "));
  EXPECT_EQ(chat_with_context(context, "谁发的？", history, 2, std::nullopt), "答案");
  Json expected = Json::array({msg("system", CHAT_SYSTEM)});
  for (int i = 4; i < 10; ++i) expected.push_back(msg(i % 2 ? "assistant" : "user", "第" + std::to_string(i) + "条"));
  // The context travels with the new question in the last message and not in the system prompt,
  // which stays the same.
  expected.push_back(msg("user", "【邮件上下文】\n" + std::string(8000, 'c') + "\n\n【问题】谁发的？"));
  EXPECT_EQ(sent(), expected);
  EXPECT_FALSE(server.last().json.contains("stream"));

  // Streamed: the same messages; the row is written when the stream ends.
  server.push(reply("流式回答", 40, 4));
  std::string got;
  // Returning true asks for the next piece. The call itself returns true when the stream ran to
  // its end.
  EXPECT_TRUE(chat_with_context_stream(context, "谁发的？", history, 2, std::nullopt, [&](std::string_view p) {
    got += p;
    return true;
  }));
  EXPECT_EQ(got, "流式回答");
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(server.last().json["stream"], true);

  // Abandoned by its consumer: no row.
  server.push(reply("很长的回答被中途放弃"));
  // The consumer refuses the first piece, and the call reports this by returning false instead of
  // throwing.
  EXPECT_FALSE(chat_with_context_stream("", "q", {}, std::nullopt, std::nullopt, [](std::string_view) { return false; }));

  // A failing stream leaves a failed row and raises.
  server.push(LlmReply::error(500, "down"));
  server.push(LlmReply::error(500, "down"));
  EXPECT_THROW(chat_with_context_stream("", "q", {}, std::nullopt, std::nullopt, [](std::string_view) { return true; }),
               LlmError);

  auto rows = usage_rows();
  // One row each for the plain answer, the finished stream and the failed one.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("summary"), "谁发的？");
  EXPECT_EQ(rows[1].text("task_type"), "chat");
  EXPECT_EQ(rows[1].integer("prompt_tokens"), 40);
  EXPECT_EQ(rows[1].integer("completion_tokens"), 4);
  EXPECT_EQ(rows[1].integer("ok"), 1);
  EXPECT_EQ(rows[2].integer("ok"), 0);
  // A failed row holds the error text where a successful one holds the question.
  EXPECT_EQ(rows[2].text("summary"), "HTTP 500: down");
}

TEST_F(AiTasksTest, WriteAssistOperations) {
  struct Case {
    const char* op;
    std::optional<std::string> instruction;
    const char* system;
    std::string user;
  } cases[] = {
      {"polish", std::nullopt, "你是写作助手，只输出改写结果本身，不要解释。",
       "润色这段文字，保持原意和语言，修正语病，让它更通顺专业：\n\n原文"},
      {"translate_en", std::nullopt, "你是写作助手，只输出改写结果本身，不要解释。", "把这段文字翻译成英文：\n\n原文"},
      {"custom", std::string("改成诗"), "你是写作助手，只输出改写结果本身，不要解释。", "改成诗：\n\n原文"},
      {"custom", std::nullopt, "你是写作助手，只输出改写结果本身，不要解释。", "润色：\n\n原文"},
      {"compose", std::string("  写封请假邮件 "),
       "你是邮件写作助手。根据用户的指令直接撰写邮件正文：只输出内容本身，不要解释或复述指令。用 Markdown 格式组织排版"
       "（可用加粗、列表、分段），语言跟随指令（未指明则用中文）。称呼与落款仅在指令给出相关信息时才写。",
       "写封请假邮件\n\n可参考的背景/已有草稿：\n原文"},
  };
  for (const auto& c : cases) {
    server.push(reply(" 结果 "));
    EXPECT_EQ(write_assist("原文", c.op, c.instruction), "结果");
    EXPECT_EQ(sent(), Json::array({msg("system", c.system), msg("user", c.user)})) << c.op;
  }
  // A blank text leaves out the whole background section, so just the instruction is sent.
  write_assist("  \n", "compose", std::string("只有指令"));
  EXPECT_EQ(sent()[1]["content"], "只有指令");
  // The text is cut to 6000 characters, while the instruction in front of it is kept in full.
  write_assist(std::string(7000, 't'), "shorten");
  EXPECT_EQ(sent()[1]["content"], "把这段文字压缩到一半左右的长度，保留核心信息，保持语言不变：\n\n" + std::string(6000, 't'));

  auto rows = usage_rows();
  // Five from the table and two from the calls after it.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].text("summary"), "polish");
  EXPECT_EQ(rows[4].text("summary"), "compose");
  EXPECT_TRUE(rows[4].is_null("account_id"));

  // Taken before the refused calls, to show that they neither reach the server nor leave a row.
  size_t before = server.request_count();
  for (auto [op, instruction, message] : std::vector<std::tuple<const char*, std::optional<std::string>, const char*>>{
           {"compose", std::nullopt, "请先描述要让 AI 写什么"},
           {"compose", std::string("   "), "请先描述要让 AI 写什么"},
           {"rhyme", std::nullopt, "未知写作操作：rhyme"}}) {
    try {
      write_assist("x", op, instruction);
      ADD_FAILURE() << op;
    } catch (const ArgumentError& e) {
      // Blank instructions count as missing for compose, even though there is a text to work from.
      // An unknown operation is named in its message.
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(server.request_count(), before);
  EXPECT_EQ(usage_rows().size(), 7u);
}

TEST_F(AiTasksTest, SendReviewRetriesOnceInsideOneUsageRow) {
  // A blank reply makes the review ask once more with the same request, so the second reply is the
  // one that is read.
  server.push(reply("   ", 10, 1));
  server.push(reply("审查结果：{\"blockers\": [\" 说有附件但没带 \", \"\", 3], \"warns\": [\"称呼可以更正式\"]}", 20, 5));
  SendReview r = review_send_draft("季度报告", "见附件。", {"a.pdf", "b.xlsx"});
  // Findings are trimmed, empty ones dropped, and the number 3 is turned into text instead of
  // being lost.
  EXPECT_EQ(r.blockers, (std::vector<std::string>{"说有附件但没带", "3"}));
  EXPECT_EQ(r.warns, (std::vector<std::string>{"称呼可以更正式"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].json["messages"],
            Json::array({msg("system", REVIEW_SYSTEM), msg("user", "主题：季度报告\n附件清单：a.pdf、b.xlsx\n正文：\n见附件。")}));
  auto rows = usage_rows();
  // Both attempts share one row. Its prompt count is 20, from the second attempt, and not the sum
  // of 30. The summary marks the retry.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("task_type"), "send_review");
  EXPECT_EQ(rows[0].text("summary"), "季度报告（重试）");
  EXPECT_EQ(rows[0].integer("prompt_tokens"), 20);
  EXPECT_TRUE(rows[0].is_null("account_id"));

  // A JSON answer that is not an object means no findings.
  server.push(reply("[]"));
  r = review_send_draft("", std::string(5000, 'x'), {});
  EXPECT_TRUE(r.blockers.empty() && r.warns.empty());
  // An empty subject and a missing attachment list are spelled out in words, so the model can tell
  // that they are empty. The body is cut to 4000 characters.
  EXPECT_EQ(sent()[1]["content"], "主题：（空）\n附件清单：（无附件）\n正文：\n" + std::string(4000, 'x'));
  EXPECT_EQ(usage_rows().back().text("summary"), "（无主题）");

  // The second reply decides the message: a blank one is reported as empty, and prose without JSON
  // as unreadable.
  for (auto [first, second, message] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"", "  ", "AI 返回了空内容，请重试"}, {"没问题", "看起来不错", "AI 返回内容无法解析，请重试"}}) {
    server.push(reply(first));
    server.push(reply(second));
    try {
      review_send_draft("主题", "正文", {});
      ADD_FAILURE() << message;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(usage_rows().back().integer("ok"), 0);
    EXPECT_EQ(usage_rows().back().text("summary"), message);
  }
  // One row for the retried review, one for the empty array and two for the failures.
  EXPECT_EQ(usage_rows().size(), 4u);
}

TEST_F(AiTasksTest, NoConfigurationMeansNoCallAndNoRow) {
  set_enabled(false);
  // One call for each kind of task. The compose call has no instruction either, so it shows which
  // of the two errors comes first.
  std::vector<std::function<void()>> tasks = {
      [] { classify_batch({{1, "s", "a@b", "x"}}); },
      [] { generate_reply_draft({"s", "", "a@b", "", "x", ""}, "me@x"); },
      [] { chat_with_context("c", "q", {}, std::nullopt, std::nullopt); },
      [] { chat_with_context_stream("c", "q", {}, std::nullopt, std::nullopt, [](std::string_view) { return true; }); },
      [] { write_assist("t", "polish"); },
      [] { write_assist("t", "compose"); },  // the configuration is checked first
      [] { review_send_draft("s", "b", {}); },
  };
  for (const auto& task : tasks) {
    try {
      task();
      ADD_FAILURE() << "no error";
    } catch (const AINotConfigured& e) {
      EXPECT_STREQ(e.what(), "AI 功能已停用，可在「设置 - AI 配置」重新开启");
      // A missing configuration is for the user to put right, so it maps to 400 and not to a
      // server error.
      EXPECT_EQ(http::error_status(e), 400);
    }
  }
  // The refusal comes before the request and before the logging, so the statistics do not count
  // these calls as failures.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(usage_rows().empty());
}

TEST_F(AiTasksTest, ApiHelpersMapFailures) {
  // Runs f inside run_ai_call and returns the status and message of the error that comes out, or 0
  // and an empty text if none does.
  auto status_of = [](const std::function<void()>& f) -> std::pair<int, std::string> {
    try {
      ai::run_ai_call([&] {
        f();
        return 0;
      });
    } catch (const Error& e) {
      return {http::error_status(e), e.message()};
    }
    return {0, ""};
  };
  EXPECT_EQ(status_of([] { throw AINotConfigured("未配置"); }), std::make_pair(400, std::string("未配置")));
  EXPECT_EQ(status_of([] { throw ArgumentError("参数不对"); }), std::make_pair(400, std::string("参数不对")));
  EXPECT_EQ(status_of([] { throw Error(ErrorKind::not_found, "没有"); }), std::make_pair(404, std::string("没有")));
  // The status from the model endpoint is not passed on. It becomes 502, and the original text
  // follows the prefix.
  EXPECT_EQ(status_of([] { throw LlmError("HTTP 500: boom", 500); }),
            std::make_pair(502, std::string("AI 调用失败：HTTP 500: boom")));
  EXPECT_EQ(ai::run_ai_call([] { return std::string("ok"); }), "ok");

  // A model call that fails is recorded as a failed row and reaches the caller.
  server.push(LlmReply::error(503, "overloaded"));
  EXPECT_EQ(status_of([] { write_assist("t", "polish"); }),
            std::make_pair(502, std::string("AI 调用失败：HTTP 503: overloaded")));
  EXPECT_EQ(usage_rows().at(0).integer("ok"), 0);

  EXPECT_EQ(ai::resolve_config(std::nullopt).api_key, "sk-p1");
  set_enabled(false);
  // Called without run_ai_call, to show that the error already carries its status and text.
  try {
    ai::resolve_config("p1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(http::error_status(e), 400);
    EXPECT_EQ(e.message(), "AI 功能已停用，可在「设置 - AI 配置」重新开启");
  }
}

TEST_F(AiTasksTest, UsageStatistics) {
  auto& c = db::get_conn();
  auto add = [&](const char* task, int prompt, int completion, int ok, const char* at) {
    c.run("INSERT INTO ai_logs(task_type, prompt_tokens, completion_tokens, ok, created_at) VALUES(?, ?, ?, ?, ?)",
          {task, prompt, completion, ok, at});
  };
  // Sixteen days with one call each are more than the daily list keeps.
  for (int day = 1; day <= 16; ++day) add("classify", 1, 1, 1, fmt::format("2024-03-{:02d} 10:00:00", day).c_str());
  // The first and the last second of March 16 must both fall on that day.
  add("chat", 100, 50, 0, "2024-03-16 23:59:59");
  add("chat", 10, 5, 1, "2024-03-16 00:00:00");
  // This row gets the current time, so it opens a day of its own that is newer than those in
  // March.
  log_usage("draft", "m", 7, 3, true, std::string(300, 'x'), 4);
  EXPECT_EQ(usage_rows().back().text("summary").size(), 200u);

  Json s = usage_stats();
  // 16 classify calls, two chats and one draft. The failed chat is included in the calls and in
  // the tokens.
  EXPECT_EQ(s["calls"], 19);
  EXPECT_EQ(s["prompt_tokens"], 16 + 110 + 7);
  EXPECT_EQ(s["completion_tokens"], 16 + 55 + 3);
  EXPECT_EQ(s["failures"], 1);
  // There are 17 days with calls. The list keeps the newest 14, which are the draft's day and
  // March 16 back to March 4.
  ASSERT_EQ(s["by_day"].size(), 14u);
  EXPECT_NE(s["by_day"][0]["day"], "2024-03-16");  // today's row is the newest
  // The three calls add up as 2 for classify, 150 for the failed chat and 15 for the other.
  EXPECT_EQ(s["by_day"][1], Json::parse(R"({"day": "2024-03-16", "calls": 3, "tokens": 167})"));
  EXPECT_EQ(s["by_day"][13]["day"], "2024-03-04");
  // Tasks are ordered by calls and not by tokens: classify leads with 16 calls although chat used
  // more tokens.
  EXPECT_EQ(s["by_task"], Json::parse(R"([{"task_type": "classify", "calls": 16, "tokens": 32},
                                          {"task_type": "chat", "calls": 2, "tokens": 165},
                                          {"task_type": "draft", "calls": 1, "tokens": 10}])"));
  db::get_conn().run("DELETE FROM ai_logs");
  // With no rows the sums must be 0 and not null, and the two lists empty.
  EXPECT_EQ(usage_stats(), Json::parse(R"({"calls": 0, "prompt_tokens": 0, "completion_tokens": 0, "failures": 0,
                                           "by_day": [], "by_task": []})"));
}
