// The tool catalogue as a whole, argument normalisation, scoped execution,
// grants and the recipient check for unattended sending.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "agent/actions.hpp"
#include "agent/registry.hpp"
#include "unit/agent/agent_fixture.hpp"

using namespace velmo;
using namespace velmo::agent;

namespace {

// Checks the tool table for consistency and then the steps a call passes on its way to a tool. The
// shared table decides which tools exist, which grant each needs and how its arguments are
// converted, and the declarations given to the model are built from it. In execute the account
// scope is checked before the arguments are normalised, and the answer to a refused call is an
// "error" text. Grants are worked out separately from the account rows in scope.
class Registry : public test::AgentTest {};

// The approval reason every write gets in approval mode; reads never wait.
TEST_F(Registry, CatalogueRowsAreCompleteAndEveryWriteIsGated) {
  const auto& rows = tools();
  // The size and the positions below are fixed on purpose: adding or moving a tool means changing
  // them here, along with the declaration count further down.
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows.front().name, "search_emails");
  EXPECT_EQ(rows[30].name, "ask_user");
  EXPECT_EQ(rows.back().name, "trigger_sync");
  std::set<std::string_view> names;
  const std::set<std::string_view> grants = {"read", "draft", "organize", "send", "delete"};
  for (const auto& t : rows) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate";
    EXPECT_TRUE(t.kind == "read" || t.kind == "write" || (t.kind == "meta" && t.name == "ask_user"));
    EXPECT_TRUE(grants.count(t.grant));
    EXPECT_FALSE(t.description.empty());
    // The params text is a hint for the prompt and need not be valid JSON: a list of choices with
    // | or the [邮件id] placeholder is accepted too.
    EXPECT_TRUE(parse_json(t.params).has_value() || t.params.find('|') != std::string_view::npos ||
                t.params.find("[邮件id]") != std::string_view::npos);
    auto schema = parse_json(t.schema_json);
    ASSERT_TRUE(schema && schema->is_object());
    EXPECT_EQ((*schema)["type"], "object");
    ASSERT_TRUE((*schema)["properties"].is_object());
    // A schema without "required" passes: operator[] adds a null, and a loop over null has no
    // rounds. The two loops after this one tie the coerce and required lists to the same
    // properties, so a misspelt key shows up here.
    for (const auto& r : (*schema)["required"]) EXPECT_TRUE((*schema)["properties"].contains(r.get<std::string>()));
    for (const auto& [key, kind] : t.coerce) EXPECT_TRUE((*schema)["properties"].contains(std::string(key))) << key;
    for (auto key : t.required) EXPECT_TRUE((*schema)["properties"].contains(std::string(key))) << key;
    ASSERT_NE(t.run, nullptr);
    ApprovalContext approval{"approval", {1}, 0, 0};
    // ask_user, the one meta tool, takes the other branch with the reads: it needs no approval and
    // passes on the read grant.
    if (t.kind == "write") {
      EXPECT_EQ(approval_reason(approval, t.name, Json::object()), "审批模式：写操作需人工批准");
      EXPECT_NE(t.grant, "read") << "a write must not pass on the read grant";
    } else {
      EXPECT_EQ(approval_reason(approval, t.name, Json::object()), "");
      EXPECT_EQ(t.grant, "read");
    }
  }
  EXPECT_EQ(find_tool("send_draft")->grant, "send");
  EXPECT_EQ(find_tool("trash_emails")->grant, "delete");
  EXPECT_EQ(tool_schema(*find_tool("ask_user"))["properties"]["options"]["maxItems"], 6);
  // The value has no declared type because settings differ in type, so normalisation passes false
  // through as false.
  EXPECT_FALSE(tool_schema(*find_tool("set_settings"))["properties"]["value"].contains("type"));
  // Declarations follow the catalogue and the allowed set.
  Json all = tool_declarations(std::nullopt);
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all[2], (Json{{"name", "read_email"}, {"description", "读取一封邮件的正文（截断 3000 字）"},
                         {"parameters", tool_schema(*find_tool("read_email"))}}));
  // The set picks the tools but not their order: it sorts read_email first, while the declarations
  // keep the catalogue's order.
  Json some = tool_declarations(std::set<std::string>{"read_email", "search_emails"});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0]["name"], "search_emails");
}

TEST_F(Registry, NormalizationCoercesAndReportsTheFirstProblem) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;  // normalised args, or the error text
  };
  // A single value is wrapped where a list is expected, 2.9 is cut to 2, true becomes 1, and a
  // non-empty list counts as true. Null, empty text and an empty list are missing values for a
  // required argument, but false is a real one. Unknown keys such as extra pass through unchanged.
  const Case cases[] = {
      {"mark_emails", R"({"ids": "5"})", R"({"ids": [5]})"},
      {"mark_emails", R"({"ids": "a"})", "参数 ids 的类型应为 ints"},
      {"mark_emails", R"({})", R"({})"},
      {"set_category", R"({"ids": []})", "缺少必填参数 ids"},
      {"set_category", R"({"ids": [1, 2.9, true, " 7 "]})", R"({"ids": [1, 2, 1, 7]})"},
      {"search_emails", R"({"unread": "否"})", R"({"unread": false})"},
      {"search_emails", R"({"unread": "YES "})", R"({"unread": true})"},
      {"search_emails", R"({"unread": 0, "needs_reply": [1]})", R"({"unread": false, "needs_reply": true})"},
      {"search_emails", R"({"q": 42, "limit": "7", "extra": {"x": 1}})", R"({"q": "42", "limit": 7, "extra": {"x": 1}})"},
      {"search_emails", R"({"limit": "many"})", "参数 limit 的类型应为 int"},
      {"read_email", R"({"email_id": null})", "缺少必填参数 email_id"},
      {"read_email", R"({"email_id": ""})", "缺少必填参数 email_id"},
      {"ask_user", R"({"question": "哪个？", "options": "A"})", R"({"question": "哪个？", "options": ["A"]})"},
      {"ask_user", R"({"options": {"a": 1}})", "参数 options 的类型应为 strs"},
      {"set_settings", R"({"key": "digest_time"})", "缺少必填参数 value"},
      {"set_settings", R"({"key": "x", "value": false})", R"({"key": "x", "value": false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    Json given = Json::parse(c.args);
    Json copy = given;
    // One field holds either kind of expectation. If an error was expected but the call succeeds,
    // parsing the error text as JSON throws a different exception, and the case fails instead of
    // passing unseen.
    try {
      Json out = normalize_args(c.tool, given);
      EXPECT_EQ(out, Json::parse(c.want));
    } catch (const ArgumentProblem& e) {
      EXPECT_EQ(e.what(), std::string(c.want));
    }
    EXPECT_EQ(given, copy) << "the given arguments stay unchanged";
  }
  // A call that comes with null in place of arguments is treated as one with none.
  EXPECT_EQ(normalize_args("list_folders", nullptr), Json::object());
}

TEST_F(Registry, ExecuteConfinesCallsToTheScope) {
  long long mine = add_email(1, "账单", "bank@example.com");
  long long other = add_email(2, "机密", "boss@corp.example");
  struct Case {
    const char* tool;
    Json args;
    long long primary;
    // Left empty, the scope comes from the primary account, so primary 0 with no scope admits no
    // account and even account 1 is refused.
    std::optional<Scope> scope;
    const char* error;  // nullptr: success
  };
  // An account id may be numeric text, as "2" shows, but not a word. Mail that exists in another
  // account and mail that does not exist get different errors.
  const Case cases[] = {
      {"nope", Json::object(), 1, Scope{1}, "未知工具：nope"},
      {"list_recent_emails", Json{{"account_id", "2"}}, 1, Scope{1, 2}, nullptr},
      {"list_recent_emails", Json{{"account_id", 3}}, 1, Scope{1, 2}, "账号不在当前会话范围内，已拒绝执行"},
      // The scope check comes before the argument check.
      {"list_recent_emails", Json{{"account_id", 3}, {"limit", "x"}}, 1, Scope{1}, "账号不在当前会话范围内，已拒绝执行"},
      {"list_recent_emails", Json{{"account_id", "two"}}, 1, Scope{1}, "account_id 需为整数"},
      {"list_recent_emails", Json{{"account_id", 1}}, 0, std::nullopt, "账号不在当前会话范围内，已拒绝执行"},
      {"read_email", Json{{"email_id", mine}}, 1, std::nullopt, nullptr},
      {"read_email", Json{{"email_id", other}}, 1, Scope{1}, "部分邮件不在当前会话的账号范围内，已拒绝执行"},
      {"read_email", Json{{"email_id", 999999}}, 1, Scope{1}, "邮件不存在"},
      {"read_email", Json::object(), 1, Scope{1}, "参数校验失败：缺少必填参数 email_id"},
      {"ask_user", Json{{"question", "?"}}, 1, Scope{1}, "ask_user 由会话循环处理，不能直接执行"},
      {"send_draft", Json{{"draft_id", 999999}}, 1, Scope{1}, "草稿不存在"},
      {"start_organize", Json{{"account_id", 2}}, 1, Scope{1}, "账号不在当前会话范围内，已拒绝执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    Json r = execute(c.tool, c.args, c.primary, c.scope);
    // The default makes a missing error an ordinary mismatch with the expected text, so the loop
    // carries on with the next case.
    if (c.error) EXPECT_EQ(r.value("error", std::string()), c.error);
    else EXPECT_FALSE(r.contains("error")) << r.dump();
  }
}

TEST_F(Registry, GrantsAreTheIntersectionOverTheScope) {
  auto& c = db::get_conn();
  // Accounts 3 and 4 have explicit grants, where 1 and "yes" count as granted just like true.
  // Accounts 5 and 6 have an empty and a NULL column, so ai_permission decides for them. Account 7
  // holds valid JSON that is not an object, which grants nothing, not even the "send" it lists.
  c.run(R"(INSERT INTO accounts(id, email, imap_server, ai_grants) VALUES(3, 'a@x', 'i', '{"read": true, "send": false}'))");
  c.run(R"(INSERT INTO accounts(id, email, imap_server, ai_grants) VALUES(4, 'b@x', 'i', '{"read": 1, "draft": "yes"}'))");
  c.run("INSERT INTO accounts(id, email, imap_server, ai_grants, ai_permission) VALUES(5, 'c@x', 'i', '', 'draft_review')");
  c.run("INSERT INTO accounts(id, email, imap_server, ai_grants, ai_permission) VALUES(6, 'd@x', 'i', NULL, 'readonly')");
  c.run("INSERT INTO accounts(id, email, imap_server, ai_grants) VALUES(7, 'e@x', 'i', '[\"send\"]')");
  using G = std::set<std::string>;
  EXPECT_EQ(resolve_grants({3}), (G{"read"}));
  // Account 4 alone may draft, but account 3 lacks that grant, so the pair keeps just read. One
  // session must not do in an account what that account does not permit.
  EXPECT_EQ(resolve_grants({3, 4}), (G{"read"}));
  EXPECT_EQ(resolve_grants({4}), (G{"read", "draft"}));
  EXPECT_EQ(resolve_grants({5}), (G{"read", "draft", "organize"}));
  EXPECT_EQ(resolve_grants({6}), (G{"read"}));
  EXPECT_EQ(resolve_grants({7}), G{});
  EXPECT_EQ(resolve_grants({}), G{});
  EXPECT_EQ(resolve_grants({99}), G{});
  // An id with no account row is passed over and does not narrow the result, whereas a scope made
  // up of such ids alone, as above, grants nothing.
  EXPECT_EQ(resolve_grants({5, 99}), (G{"read", "draft", "organize"}));
}

}  // namespace
