// The external API through the service's whole request pipeline (no socket):
// the management routes the settings page uses, every external row refused
// without its scope, the error envelope, the call log, draft bodies and the
// published description against the route table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "api/ext_openapi.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Runs each test against its own Service, with account 1 inserted and the external API switched
// on. manage speaks as the settings page and fails the test on an unexpected status; ext speaks as
// a script, with only an API key, and leaves the status to the caller. State the API does not
// offer, such as a draft awaiting review or a known contact, is written straight through
// db::get_conn, so the tests and the service work on the same database.
class ExtApi : public DataDirTest {
 protected:
  // The order matters: the base fixture comes first, the tables must exist before the account row
  // goes in, and the switch can only be thrown through a running service. Without that last call
  // even a good key would get 403.
  void SetUp() override {
    DataDirTest::SetUp();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
    migrate();
    db::get_conn().run("INSERT INTO accounts(id, email, imap_server, color) VALUES(1, 'a@example.com', 'x', '#111111')");
    manage("POST", "/api/extkeys/enabled", {{"enabled", true}});
  }

  // A management call as the settings page makes it.
  Json manage(const std::string& method, const std::string& path, const Json& body = nullptr, int expect = 200) {
    // A null body is sent as an empty string; dumping it would send the text "null" instead.
    auto res = send(*service_, method, path, body.is_null() ? "" : body.dump());
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns Json. After a wrong status the caller still gets the parsed body.
    EXPECT_EQ(res.status, expect) << method << " " << path << ": " << res.body;
    return body_json(res);
  }
  // The outer "key" is the record and the inner one the secret text. Only creating or resetting a
  // key hands out that text, so a test has to keep what it gets here.
  std::string new_key(const Json& scopes, const std::string& name = "脚本") {
    return manage("POST", "/api/extkeys", {{"name", name}, {"scopes", scopes}})["key"]["key"];
  }
  // An external call as a script makes it: no cookie, the key in X-Api-Key.
  http::Response ext(const std::string& method, const std::string& path, const std::string& key,
                     const std::string& body = "", std::vector<std::pair<std::string, std::string>> query = {}) {
    Call c{.method = method, .path = path, .body = body, .query = std::move(query), .with_token = false};
    // An empty key leaves the header out altogether, which is how the tests make a call without
    // any key.
    if (!key.empty()) c.headers.emplace_back("x-api-key", key);
    return call(*service_, c);
  }
  // The tests rely on the newest entry coming first, so calls()[0] is the external call just made.
  // Reading the log adds nothing to it, which lets two sizes be compared.
  Json calls() { return manage("GET", "/api/extkeys/calls")["calls"]; }

  std::unique_ptr<app::Service> service_;
};

TEST_F(ExtApi, KeysAreShownOnceAndManagedAsTheSettingsPageExpects) {
  // "admin" is not a scope a key can hold, so nothing is left of the list and the answer is the
  // same 400 as for an empty one.
  EXPECT_EQ(manage("POST", "/api/extkeys", {{"scopes", {"admin"}}}, 400)["detail"], "至少勾选一个 scope");
  // Input is tidied rather than refused: the name is trimmed, the unknown "admin" and the second
  // "send" are dropped while the order of first appearance stays, and a daily limit of 0 is stored
  // as null.
  Json created = manage("POST", "/api/extkeys", {{"name", "  夜间脚本 "}, {"scopes", {"send", "admin", "read", "send"}},
                                                  {"daily_limit", 0}})["key"];
  EXPECT_EQ(created["name"], "夜间脚本");
  EXPECT_EQ(created["scopes"], Json({"send", "read"}));
  EXPECT_TRUE(created["daily_limit"].is_null());
  EXPECT_EQ(created["revoked"], false);
  const std::string text = created["key"];
  // Six characters of prefix and 32 more make 38.
  EXPECT_EQ(text.size(), 38u);
  EXPECT_EQ(text.rfind("velmo_", 0), 0u);
  // Out of range or of the wrong type: request validation.
  manage("POST", "/api/extkeys", {{"daily_limit", 100001}}, 422);
  manage("POST", "/api/extkeys", {{"name", std::string(101, 'n')}}, 422);
  // A number in the scope list is a type error and gives 422, whereas a list of unknown strings
  // passes validation and gets the 400 seen above.
  manage("POST", "/api/extkeys", {{"scopes", {1}}}, 422);

  Json page = manage("GET", "/api/extkeys");
  EXPECT_EQ(page["enabled"], true);
  EXPECT_EQ(page["log_enabled"], true);
  EXPECT_EQ(page["rate_limit_per_min"], 60);
  EXPECT_EQ(page["base_url"], "/api/ext/v1");
  ASSERT_EQ(page["keys"].size(), 1u);
  EXPECT_FALSE(page["keys"][0].contains("key"));
  // Searching the whole dump also catches the secret under some other field name, which the check
  // for "key" would miss.
  EXPECT_EQ(page.dump().find(text), std::string::npos);
  // Only the hash is stored.
  EXPECT_FALSE(db::get_conn().scalar("SELECT 1 FROM api_keys WHERE key_hash = ? OR name = ?", {text, text}));

  const std::string id = std::to_string(created["id"].get<long long>());
  // An explicit empty list is an error, while leaving scopes out, as the next successful change
  // does, is allowed.
  EXPECT_EQ(manage("PATCH", "/api/extkeys/" + id, {{"scopes", Json::array()}}, 400)["detail"], "至少勾选一个 scope");
  EXPECT_EQ(manage("PATCH", "/api/extkeys/999", {{"name", "x"}}, 404)["detail"], "Key 不存在");
  Json changed = manage("PATCH", "/api/extkeys/" + id, {{"daily_limit", 5}, {"name", " b "}})["key"];
  EXPECT_EQ(changed["daily_limit"], 5);
  EXPECT_EQ(changed["name"], "b");
  EXPECT_FALSE(changed.contains("key"));
  // A reset keeps the id and gives out a new text, and the old text stops working at once. The two
  // calls that follow are also log entries that the checks further down count on.
  Json reset = manage("PATCH", "/api/extkeys/" + id, {{"reset", true}})["key"];
  ASSERT_TRUE(reset.contains("key"));
  EXPECT_EQ(ext("GET", "/api/ext/v1/accounts", text).status, 401);
  EXPECT_EQ(ext("GET", "/api/ext/v1/accounts", reset["key"]).status, 200);

  // Deleting twice: revoked and still listed, then gone; its calls then say so.
  EXPECT_EQ(manage("DELETE", "/api/extkeys/" + id)["purged"], false);
  EXPECT_EQ(manage("GET", "/api/extkeys")["keys"][0]["revoked"], true);
  EXPECT_EQ(ext("GET", "/api/ext/v1/accounts", reset["key"]).status, 401);
  // Resetting a revoked key answers 200 but gives out no new text, so a reset does not bring the
  // key back.
  EXPECT_EQ(manage("PATCH", "/api/extkeys/" + id, {{"reset", true}})["key"].contains("key"), false);
  EXPECT_EQ(manage("DELETE", "/api/extkeys/" + id)["purged"], true);
  EXPECT_EQ(manage("DELETE", "/api/extkeys/" + id, nullptr, 404)["detail"], "Key 不存在");
  Json log = calls();
  // Three external calls have been made so far: the old text (401), the new text (200) and the
  // revoked text (401). Newest first, log[0] is the revoked one and log[1] the accepted one, whose
  // key has since been purged. An external call added above would shift these indexes.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["key_name"], "（无密钥）");  // the revoked key was not identified
  EXPECT_EQ(log[0]["status"], 401);
  EXPECT_EQ(log[1]["key_name"], "（已删）");
  EXPECT_EQ(log[1]["path"], "/api/ext/v1/accounts");
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["status"], 200);

  // The switch: off refuses even a good key, health still answers and is never logged.
  const std::string good = new_key({"read"});
  // The answer repeats only the main switch, not log_enabled, so the log setting is read back from
  // the settings page data further down.
  EXPECT_EQ(manage("POST", "/api/extkeys/enabled", {{"enabled", false}, {"log_enabled", true}}),
            Json({{"ok", true}, {"enabled", false}}));
  auto off = ext("GET", "/api/ext/v1/emails", good);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(body_json(off)["error"], Json({{"code", "forbidden"}, {"message", "对外 API 未启用：请到 设置-API 打开开关"}}));
  // Taken after the refused call, so it does not matter here whether that call was logged. The
  // same number serves the health check and the check with the log off.
  const size_t logged = calls().size();
  auto health = ext("GET", "/api/ext/v1/health", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(body_json(health)["ok"], true);
  EXPECT_TRUE(body_json(health)["version"].is_string());
  EXPECT_EQ(calls().size(), logged);
  // With the log off nothing is written.
  manage("POST", "/api/extkeys/enabled", {{"enabled", true}, {"log_enabled", false}});
  EXPECT_EQ(manage("GET", "/api/extkeys")["log_enabled"], false);
  ext("GET", "/api/ext/v1/emails", good);
  EXPECT_EQ(calls().size(), logged);
}

// Every protected external row, read from the route table: a key holding
// every other scope is refused with the row's scope named, and the refusal is
// logged (as the check records the key only once it admits the call).
TEST_F(ExtApi, EveryRowIsRefusedWithoutItsScope) {
  // Maps each scope to a key holding the other three: all_but["read"] has write, send and agent. A
  // 403 then comes from the one missing scope and not from a key that can do too little in
  // general.
  std::map<std::string, std::string> all_but;
  for (std::string scope : {"read", "write", "send", "agent"}) {
    Json others = Json::array();
    for (std::string s : {"read", "write", "send", "agent"}) {
      if (s != scope) others.push_back(s);
    }
    all_but[scope] = new_key(others, scope);
  }
  int rows = 0;
  for (const auto& row : service_->router().rows()) {
    if (row.surface != http::Surface::external) continue;
    EXPECT_EQ(row.pattern.rfind("/api/ext/v1/", 0), 0u) << row.pattern;
    // These rows ask for no particular scope, so there is none to take away.
    if (row.scope == http::Scope::none || row.scope == http::Scope::any) continue;
    ++rows;
    std::string path = row.pattern;
    for (const auto& name : http::Router::path_params(row.pattern)) {
      // The two extra characters are the braces: /api/ext/v1/drafts/{draft_id}/attachments becomes
      // /api/ext/v1/drafts/1/attachments. Nothing with id 1 has to exist for most of these paths,
      // as the refusal comes before any lookup.
      path.replace(path.find("{" + name + "}"), name.size() + 2, "1");
    }
    const std::string scope = http::scope_name(row.scope);
    // The empty object would fail validation on a route such as creating a draft, which needs
    // account_id. Getting 403 and not 422 shows that the scope is checked before the body.
    auto res = ext(row.method, path, all_but[scope], "{}");
    EXPECT_EQ(res.status, 403) << row.method << " " << path;
    EXPECT_EQ(body_json(res)["error"]["message"], "该 Key 缺少所需 scope：" + scope + "（到 设置-API 调整）")
        << row.method << " " << path;
    EXPECT_EQ(calls()[0]["status"], 403);
    EXPECT_EQ(calls()[0]["path"], path);
    // Without any key at all: 401.
    EXPECT_EQ(ext(row.method, path, "").status, 401) << row.method << " " << path;
  }
  // Keeps the loop from passing with nothing checked. A new external route with a scope of its own
  // means raising this number.
  EXPECT_EQ(rows, 27);  // the external routes, with the draft update and scheduling the assistant tools use
  EXPECT_EQ(ext("GET", "/api/ext/v1/no-such-route", all_but["agent"]).status, 404);
  // Front-end routes are not reachable under the external prefix, and the
  // external rows not through the front end's cookie alone.
  EXPECT_EQ(call(*service_, {.path = "/api/ext/v1/accounts"}).status, 401);
}

TEST_F(ExtApi, ErrorsAndDraftBodiesOverTheEnvelope) {
  const std::string key = new_key({"read", "write", "agent"});
  // Six invalid fields: one message naming the first five.
  auto invalid = ext("GET", "/api/ext/v1/emails", key, "",
                     {{"account_id", "a"}, {"is_read", "x"}, {"starred", "x"}, {"has_attachments", "x"},
                      {"limit", "x"}, {"offset", "x"}});
  EXPECT_EQ(invalid.status, 422);
  Json err = body_json(invalid)["error"];
  EXPECT_EQ(err["code"], "invalid_params");
  const std::string msg = err["message"];
  // Each listed field contributes one colon, as in "account_id: reason", so five colons mean five
  // fields. A reason text that itself contained a colon would upset the count.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), ':'), 5) << msg;
  EXPECT_EQ(msg.rfind("account_id: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("；is_read: "), std::string::npos) << msg;
  // offset is the sixth invalid field and the one cut off.
  EXPECT_EQ(msg.find("offset"), std::string::npos) << msg;

  // The last member depends on the status: for 200 it is the body_html the new draft must have,
  // otherwise the exact error message.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string html_or_message;
  };
  // Only one body form may be given, but an empty body_text beside body_html does not count as a
  // second one. Plain text becomes HTML: special characters are escaped and the line break turns
  // into a br tag. A draft may have no body at all, but not lack an account.
  const std::vector<Case> cases = {
      {"two bodies", {{"account_id", 1}, {"body_md", "# x"}, {"body_text", "y"}}, 400,
       "body_html / body_md / body_text 只能三选一"},
      {"text escaped", {{"account_id", 1}, {"body_text", "a < b & \"c\" 'd'\n第二行"}}, 200,
       "a &lt; b &amp; &quot;c&quot; &#x27;d&#x27;<br />第二行"},
      {"html kept", {{"account_id", 1}, {"body_html", "<p onclick=x>hi</p>"}, {"body_text", ""}}, 200,
       "<p onclick=x>hi</p>"},
      {"no body", {{"account_id", 1}, {"to", "b@example.com"}}, 200, ""},
      {"account missing", {{"to", "b@example.com"}}, 422, "account_id: Field required"},
  };
  for (const auto& c : cases) {
    auto res = ext("POST", "/api/ext/v1/drafts", key, c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    Json answer = body_json(res);
    if (c.status == 200) {
      EXPECT_EQ(answer["draft"]["body_html"], c.html_or_message) << c.what;
      EXPECT_EQ(answer["draft"]["mode"], "new") << c.what;
      EXPECT_EQ(answer["draft"]["status"], "editing") << c.what;
    } else {
      EXPECT_EQ(answer["ok"], false) << c.what;
      EXPECT_EQ(answer["error"]["message"], c.html_or_message) << c.what;
    }
  }
  auto md = body_json(ext("POST", "/api/ext/v1/drafts", key, Json{{"account_id", 1}, {"body_md", "**粗**"}}.dump()));
  EXPECT_NE(md["draft"]["body_html"].get<std::string>().find("<strong>粗</strong>"), std::string::npos);

  // Drafts waiting for review cannot be deleted from outside; editing ones can.
  db::get_conn().run("INSERT INTO user_drafts(id, account_id, mode, status, origin) VALUES(77, 1, 'reply', "
                     "'pending_review', 'ai')");
  // Draft 77 was inserted directly because drafts created through the API start as editing, and
  // this check needs one in another state.
  auto refused = ext("DELETE", "/api/ext/v1/drafts/77", key);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body_json(refused)["error"]["message"], "草稿状态为 pending_review，仅 editing/discarded 可删除");
  // Four editing drafts exist by now, three from the table and the Markdown one, yet only draft 77
  // is listed.
  EXPECT_EQ(body_json(ext("GET", "/api/ext/v1/drafts", key))["drafts"].size(), 1u);  // pending_review by default
  const long long editing = md["draft"]["id"];
  EXPECT_EQ(ext("DELETE", "/api/ext/v1/drafts/" + std::to_string(editing), key).status, 200);
  EXPECT_EQ(body_json(ext("DELETE", "/api/ext/v1/drafts/999", key))["error"]["code"], "not_found");

  auto fast = ext("POST", "/api/ext/v1/agent/chat", key, Json{{"question", "hi"}, {"mode", "fast"}}.dump());
  EXPECT_EQ(fast.status, 400);
  EXPECT_EQ(body_json(fast)["error"], Json({{"code", "bad_request"}, {"message", "mode 需为 approval/auto"}}));
  // No action 1 is set up here, and still the answer is about the decision value, so a wrong word
  // is reported ahead of a missing action.
  auto decide = ext("POST", "/api/ext/v1/agent/actions/1/decide", key, Json{{"decision", "maybe"}}.dump());
  EXPECT_EQ(body_json(decide)["error"]["message"], "decision 需为 approve/reject");
  // Only account 1 exists. The account goes in the query string, not the body.
  auto sync = ext("POST", "/api/ext/v1/folders/sync", key, "", {{"account_id", "9"}});
  EXPECT_EQ(sync.status, 404);
  EXPECT_EQ(body_json(sync)["error"]["message"], "账号不存在");
  EXPECT_EQ(body_json(ext("GET", "/api/ext/v1/jobs/5", key))["error"]["message"], "任务不存在");
}

TEST_F(ExtApi, TheSixtyFirstCallOfAMinuteIsRefusedWithRetryAfter) {
  const std::string key = new_key({"read"});
  // ASSERT stops at the first failure instead of reporting up to sixty. The calls have to fall
  // within one minute for the next to be refused, so nothing slow belongs in this loop.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(ext("GET", "/api/ext/v1/accounts", key).status, 200) << i;
  auto refused = ext("GET", "/api/ext/v1/accounts", key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(body_json(refused)["error"],
            Json({{"code", "rate_limited"}, {"message", "调用过于频繁（上限 60 次/分钟）"}}));
  // A call refused for its rate is still logged.
  EXPECT_EQ(calls()[0]["status"], 429);
  // Health and the description stay reachable.
  EXPECT_EQ(ext("GET", "/api/ext/v1/health", key).status, 200);
  EXPECT_EQ(ext("GET", api::OPENAPI_PATH, key).status, 200);
}

// The assistant tool endpoint: the same keys, a tool list cut to the key's
// scopes, calls that run the external rows, and JSON-RPC errors.
TEST_F(ExtApi, ToolServerSpeaksJsonRpcWithinTheKeysScopes) {
  const std::string reader = new_key({"read"}, "reader");
  const std::string writer = new_key({"read", "write", "send", "agent"}, "writer");
  // Sends one message and checks the HTTP status, which is separate from a JSON-RPC error: many
  // errors arrive with status 200. The key goes in the Authorization header unless bearer is
  // false, since the endpoint takes either form.
  auto rpc = [&](const std::string& key, const Json& message, int status = 200, bool bearer = true) {
    Call c{.method = "POST", .path = "/api/ext/v1/mcp", .body = message.dump(), .with_token = false};
    if (!key.empty()) c.headers.emplace_back(bearer ? "authorization" : "x-api-key", bearer ? "Bearer " + key : key);
    auto res = call(*service_, c);
    EXPECT_EQ(res.status, status) << message.dump() << ": " << res.body;
    return body_json(res);
  };
  auto tools = [&](const std::string& key) {
    std::set<std::string> names;
    // The answer needs a name of its own: before C++23 a range-for over a reference into a
    // temporary would read it after its destruction.
    const Json listed = rpc(key, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    for (const auto& t : listed["result"]["tools"]) {
      names.insert(t["name"].get<std::string>());
      EXPECT_EQ(t["inputSchema"]["type"], "object");
    }
    return names;
  };

  Json init = rpc(reader, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "velmo");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  // A message without an id is a notification and gets 202 with no body. It bypasses rpc, which
  // would try to parse one.
  auto note = call(*service_, {.method = "POST", .path = "/api/ext/v1/mcp",
                               .body = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(),
                               .headers = {{"host", "127.0.0.1:8720"}, {"x-api-key", reader}}, .with_token = false});
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  EXPECT_EQ(rpc(reader, {{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}}, 200, false)["result"], Json::object());

  std::set<std::string> read_tools = tools(reader), all_tools = tools(writer);
  EXPECT_TRUE(read_tools.count("search_emails") && read_tools.count("read_email") && read_tools.count("list_accounts"));
  EXPECT_TRUE(read_tools.count("list_threads") && read_tools.count("read_thread"));
  EXPECT_FALSE(read_tools.count("create_draft") || read_tools.count("send_draft") || read_tools.count("agent_chat"));
  EXPECT_TRUE(all_tools.count("create_draft") && all_tools.count("send_draft") && all_tools.count("agent_chat"));

  // A draft made through a tool is the external API's draft.
  Json made = rpc(writer, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                           {"params", {{"name", "create_draft"},
                                       {"arguments", {{"account_id", 1}, {"to", "b@example.com"}, {"body_text", "你好"}}}}}});
  EXPECT_EQ(made["result"]["isError"], false) << made.dump();
  const long long draft = made["result"]["structuredContent"]["draft"]["id"];
  Json got = body_json(ext("GET", "/api/ext/v1/drafts/" + std::to_string(draft), writer));
  EXPECT_EQ(got["draft"]["to_addrs"], "b@example.com");
  Json via_tool = rpc(reader, {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"},
                               {"params", {{"name", "get_draft"}, {"arguments", {{"draft_id", draft}}}}}});
  // The tool result carries the same JSON as the plain route, compared here as a whole, and a
  // draft made with one key can be read with another.
  EXPECT_EQ(via_tool["result"]["structuredContent"], got);

  // Refusals: a tool beyond the key's scope, bad arguments, unknown names.
  Json refused = rpc(reader, {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"},
                              {"params", {{"name", "create_draft"}, {"arguments", {{"account_id", 1}}}}}});
  // A known tool that fails answers with a normal result marked isError, whose text is the message
  // the plain route would give. An unknown tool or method, tested below, gives a JSON-RPC error
  // object instead.
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "该 Key 缺少所需 scope：write（到 设置-API 调整）");
  Json bad = rpc(writer, {{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/call"},
                          {"params", {{"name", "create_draft"}, {"arguments", {{"to", "x@example.com"}}}}}});
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["content"][0]["text"], "account_id: Field required");
  EXPECT_EQ(rpc(writer, {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "rm_rf"}}}})
                ["error"]["code"],
            -32602);
  EXPECT_EQ(rpc(writer, {{"jsonrpc", "2.0"}, {"id", 8}, {"method", "resources/list"}})["error"]["code"], -32601);
  // Sent without rpc, which always dumps well-formed JSON.
  auto parse = call(*service_, {.method = "POST", .path = "/api/ext/v1/mcp", .body = "{not json",
                                .headers = {{"host", "127.0.0.1:8720"}, {"x-api-key", reader}}, .with_token = false});
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(body_json(parse)["error"]["code"], -32700);
  // The message lacks the jsonrpc member, so it is an invalid request and, unlike an unknown
  // method, also changes the HTTP status to 400.
  EXPECT_EQ(rpc(reader, {{"id", 9}, {"method", "ping"}}, 400)["error"]["code"], -32600);
  // The same key check as every external route.
  EXPECT_EQ(rpc("", {{"jsonrpc", "2.0"}, {"id", 10}, {"method", "ping"}}, 401)["error"]["code"], "invalid_key");
  // This key has the right prefix and length but was never issued. Key failures use the external
  // API's own envelope, with "ok" and a textual code, not the JSON-RPC error form.
  EXPECT_EQ(rpc("velmo_" + std::string(32, 'x'), {{"jsonrpc", "2.0"}, {"id", 11}, {"method", "ping"}}, 401)["ok"],
            false);
  EXPECT_EQ(calls()[0]["path"], "/api/ext/v1/mcp");
  // A foreign Origin header is refused even though the key is valid.
  auto cross = call(*service_, {.method = "POST", .path = "/api/ext/v1/mcp", .body = "{}",
                                .headers = {{"host", "127.0.0.1:8720"}, {"origin", "https://evil.example"},
                                            {"x-api-key", reader}},
                                .with_token = false});
  EXPECT_EQ(cross.status, 403);
}

// An assistant edits and schedules drafts through tools, and sends only what
// the agent may send unattended: no attachments, every address (copies
// included) one the user trusts.
TEST_F(ExtApi, AssistantToolsSendOnlyWhatTheAgentMaySendUnattended) {
  // The key holds send, so the refusals below come from the rules about drafts and not from a
  // missing scope.
  const std::string key = new_key({"read", "write", "send"}, "assistant");
  db::get_conn().run("INSERT INTO contacts(email, source) VALUES('friend@example.com', 'user')");
  int id = 100;
  auto tool = [&](const std::string& name, const Json& args) {
    Call c{.method = "POST", .path = "/api/ext/v1/mcp", .with_token = false};
    c.body = Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                  {"params", {{"name", name}, {"arguments", args}}}}.dump();
    c.headers.emplace_back("x-api-key", key);
    return body_json(call(*service_, c))["result"];
  };
  // Fills in the account and returns the new draft's id. The fields are copied first because the
  // argument is const.
  auto draft_to = [&](const Json& fields) {
    Json args = fields;
    args["account_id"] = 1;
    return tool("create_draft", args)["structuredContent"]["draft"]["id"].get<long long>();
  };

  const long long outside = draft_to({{"to", "stranger@outside.example"}, {"body_text", "草稿"}});
  Json edited = tool("update_draft", {{"draft_id", outside}, {"subject", "新主题"}, {"body_md", "**改过**"}});
  ASSERT_EQ(edited["isError"], false) << edited.dump();
  EXPECT_EQ(edited["structuredContent"]["draft"]["subject"], "新主题");
  EXPECT_NE(edited["structuredContent"]["draft"]["body_html"].get<std::string>().find("<strong>改过</strong>"),
            std::string::npos);

  // The recipient is trusted, so the attachment is the only obstacle. The file does not exist, and
  // the refusal does not need it to.
  const long long with_file = draft_to({{"to", "friend@example.com"}});
  db::get_conn().run("INSERT INTO user_draft_attachments(draft_id, filename, path) VALUES(?, 'a.pdf', '/nonexistent')",
                     {with_file});
  // To is trusted and only the blind copy is not, which shows that copies are checked as well.
  const long long hidden_copy = draft_to({{"to", "friend@example.com"}, {"bcc", "stranger@outside.example"}});
  const long long known = draft_to({{"to", "Friend <friend@example.com>"}, {"body_text", "周五见"}});
  // draft_id is Json and not a number so that one case can pass a string with a trailing space,
  // which must not be read as an integer.
  struct Case {
    const char* tool;
    Json draft_id;
    std::string refusal;  // empty: goes ahead
  };
  // The case that succeeds comes last, because it moves the known draft out of editing and later
  // cases on it would meet a scheduled draft.
  const std::vector<Case> cases = {
      {"send_draft", outside, "请在 Velmo 中确认后发送"},
      {"schedule_draft", outside, "请在 Velmo 中确认后发送"},
      {"send_draft", with_file, "带附件的草稿需用户批准后发送，请在 Velmo 中确认后发送"},
      {"send_draft", hidden_copy, "请在 Velmo 中确认后发送"},
      {"send_draft", std::to_string(known) + " ", "draft_id: Input should be a valid integer"},
      {"schedule_draft", known, ""},
  };
  for (const auto& c : cases) {
    // The date lies far ahead so that the scheduled draft does not come due during the test.
    // send_draft is given it too.
    Json args = {{"draft_id", c.draft_id}, {"send_at", "2099-01-01T09:00:00+08:00"}};
    Json r = tool(c.tool, args);
    EXPECT_EQ(r["isError"], !c.refusal.empty()) << c.tool << " " << c.draft_id << ": " << r.dump();
    if (!c.refusal.empty()) {
      std::string text = r["content"][0]["text"];
      // A substring match. The general request to confirm in Velmo also ends the attachment
      // message, so that case spells out the longer text to tell the two apart.
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
  }
  // A refusal must leave the draft as it was, still open for editing.
  for (long long refused : {outside, with_file, hidden_copy}) {
    EXPECT_EQ(body_json(ext("GET", "/api/ext/v1/drafts/" + std::to_string(refused), key))["draft"]["status"], "editing");
  }
  EXPECT_EQ(body_json(ext("GET", "/api/ext/v1/drafts/" + std::to_string(known), key))["draft"]["status"], "scheduled");
  // A scheduled draft is unscheduled in Velmo before anyone changes it.
  auto late = ext("PATCH", "/api/ext/v1/drafts/" + std::to_string(known), key, Json{{"subject", "x"}}.dump());
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(body_json(late)["error"]["message"], "草稿状态为 scheduled，仅 editing/pending_review 可修改");
}

TEST_F(ExtApi, TheDescriptionMatchesTheRouteTable) {
  auto res = ext("GET", api::OPENAPI_PATH, "");
  ASSERT_EQ(res.status, 200);
  Json doc = body_json(res);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["components"]["securitySchemes"]["ApiKey"]["name"], "X-Api-Key");
  // Both sets hold method and path pairs, so comparing them at the end catches a route without a
  // description as well as a description without a route.
  std::set<std::pair<std::string, std::string>> described, routed;
  for (const auto& [path, ops] : doc["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      std::string upper = method;
      // The description writes methods in lower case and the route table in upper case. The cast
      // is needed because toupper is undefined for negative char values.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      described.insert({upper, path});
      // The described path leads to an external row with the described scope.
      http::Request req;
      req.method = upper;
      req.path = path;
      for (const auto& name : http::Router::path_params(path)) {
        // The router matches real paths, so each placeholder gets a sample value before the
        // lookup.
        req.path.replace(req.path.find("{" + name + "}"), name.size() + 2, "42");
      }
      const http::RouteRow* row = service_->router().find(req);
      // ASSERT, since the row is dereferenced right after.
      ASSERT_NE(row, nullptr) << upper << " " << path;
      EXPECT_EQ(row->surface, http::Surface::external);
      const std::string scope = http::scope_name(row->scope);
      if (scope.empty()) {
        EXPECT_FALSE(op.contains("x-scopes")) << path;
      } else {
        EXPECT_EQ(op["x-scopes"], Json::array({scope})) << path;
        // Operations with a scope must also document the 429 answer.
        EXPECT_EQ(op["responses"]["429"]["$ref"], "#/components/responses/RateLimited");
      }
      for (const auto& p : op.value("parameters", Json::array())) {
        if (p["in"] == "path") EXPECT_NE(path.find("{" + p["name"].get<std::string>() + "}"), std::string::npos);
      }
    }
  }
  for (const auto& row : service_->router().rows()) {
    if (row.surface == http::Surface::external) routed.insert({row.method, row.pattern});
  }
  EXPECT_EQ(described, routed);
  // Parameters and bodies come along.
  Json list = doc["paths"]["/api/ext/v1/emails"]["get"];
  // Adding or removing a filter on the list route means changing this number.
  EXPECT_EQ(list["parameters"].size(), 14u);
  Json create = doc["paths"]["/api/ext/v1/drafts"]["post"]["requestBody"]["content"]["application/json"]["schema"];
  // Agrees with the draft cases above, where a missing account gives 422 and a missing body is
  // accepted.
  EXPECT_EQ(create["required"], Json::array({"account_id"}));
  EXPECT_TRUE(create["properties"].contains("body_md"));
  EXPECT_TRUE(doc["paths"]["/api/ext/v1/drafts/{draft_id}/attachments"]["post"]["requestBody"]["content"].contains(
      "multipart/form-data"));
}

}  // namespace
