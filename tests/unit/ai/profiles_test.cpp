// AI profiles: the consistency pass, resolution, and the routes with their
// messages. Keys live only in the secret store and never appear in answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/profiles.hpp"
#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "security/secret_store.hpp"
#include "support/fake_llm_server.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

// Drives the stored AI profiles through the service routes and through direct calls, on a database
// migrated for each test. Both sides share the settings rows and the secret store: a route is
// checked by the row or key it leaves, and a row written by hand is checked by the next listing.
// Listing is more than a read, since it also restores, migrates and tidies the stored state, so
// the order of writes and listings matters. The last two tests point a profile at a scripted model
// server and check which key leaves with a request.
constexpr const char* AUTH_HINT =
    "（提示：401 通常不是保存失败，而是该密钥已在服务商平台被删除/重置，请到控制台核对或重新生成）";

class AiProfilesTest : public DataDirTest {
 protected:
  // The migration runs before the service is built, so the service starts on a database that
  // already has its tables.
  void SetUp() override {
    DataDirTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // never touch a developer's real keyring
    migrate();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  http::Response req(const std::string& method, const std::string& path, const std::string& body = "") {
    return send(*service_, method, path, body);
  }
  // The status check does not stop the test, so the body is still parsed after a failure. Calls
  // that expect a refusal go through req instead.
  Json json(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = req(method, path, body);
    EXPECT_EQ(res.status, 200) << method << " " << path << " " << res.body;
    return body_json(res);
  }
  // An empty string means that resolving succeeded. Another type of exception is not caught here
  // and fails the test.
  std::string resolve_error(const std::optional<std::string>& id = std::nullopt) {
    try {
      ai::resolve_config(id);
    } catch (const ai::AINotConfigured& e) {
      return e.what();
    }
    return "";
  }
  // Deletes the row instead of writing an empty value, because a missing list and a stored empty
  // list are separate starting points for the listing.
  void drop_setting(const char* key) { db::get_conn().run("DELETE FROM settings WHERE key = ?", {key}); }
  std::unique_ptr<app::Service> service_;
};

// Builds the stored form of a profile. The key is not part of it and has to be set in the secret
// store under "ai_profile_key:" plus the id.
Json profile(const std::string& id, const std::string& name, const std::string& base = "http://h/v1",
             const std::string& model = "m") {
  return {{"id", id}, {"name", name}, {"base_url", base}, {"model", model}};
}

}  // namespace

TEST_F(AiProfilesTest, FreshInstallHasNothingToResolve) {
  EXPECT_EQ(json("GET", "/api/ai/profiles"),
            Json::parse(R"({"profiles": [], "active_profile_id": null, "ai_enabled": true})"));
  EXPECT_EQ(resolve_error(), "未配置 AI 端点，请在 设置-AI 配置 中添加");
  // The fallback "absent" would show up if the row did not exist, so this also proves that the
  // listing above wrote the empty array.
  EXPECT_EQ(db::get_setting("ai_profiles", "absent"), Json::array());  // stored empty, nothing restored
}

TEST_F(AiProfilesTest, CreateEditActivateDelete) {
  Json a = json("POST", "/api/ai/profiles",
                R"({"name": "  深度 ", "base_url": " https://api.example.com/v1 ", "model": " chat ",
                    "api_key": "  sk-secret-1  ", "context_window": 64000})")["profile"];
  // A generated id is eight lowercase hex digits. It also names the secret, so it ties the
  // settings row to its key.
  EXPECT_EQ(a["id"].get<std::string>().size(), 8u);
  EXPECT_EQ(a["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string ida = a["id"];
  EXPECT_EQ(a, Json({{"id", ida}, {"name", "深度"}, {"base_url", "https://api.example.com/v1"}, {"model", "chat"},
                     {"has_api_key", true}, {"context_window", 64000}}));
  EXPECT_EQ(security::get_secret("ai_profile_key:" + ida), "sk-secret-1");
  // A name of spaces is accepted and replaced by a default, while the empty string is refused with
  // 422 further down.
  std::string idb = json("POST", "/api/ai/profiles", R"({"name": "   "})")["profile"]["id"];

  Json listed = json("GET", "/api/ai/profiles");
  EXPECT_EQ(listed["active_profile_id"], ida);  // the first profile became active, the second did not
  EXPECT_EQ(listed["profiles"][1], Json({{"id", idb}, {"name", "未命名"}, {"base_url", ""}, {"model", ""},
                                         {"has_api_key", false}, {"context_window", nullptr}}));
  // Searches the raw body, so a key would be found under whatever field name it appeared.
  EXPECT_EQ(req("GET", "/api/ai/profiles").body.find("sk-secret"), std::string::npos);
  // The backup must follow each change to the list, or a later restore would bring back an older
  // state.
  EXPECT_EQ(db::get_setting("ai_profiles_backup"), db::get_setting("ai_profiles"));

  // PATCH: blank name keeps the old one, context_window 0 removes the field, no key keeps the key.
  Json p = json("PATCH", "/api/ai/profiles/" + ida, R"({"name": " ", "model": " chat-2 ", "context_window": 0})")["profile"];
  EXPECT_EQ(p["name"], "深度");
  EXPECT_EQ(p["model"], "chat-2");
  EXPECT_TRUE(p["context_window"].is_null());
  // The stored object loses the field entirely, although the answer still shows it as null.
  EXPECT_FALSE(db::get_setting("ai_profiles")[0].contains("context_window"));
  EXPECT_TRUE(p["has_api_key"]);
  EXPECT_EQ(json("PATCH", "/api/ai/profiles/" + ida, R"({"name": "新名字"})")["profile"]["name"], "新名字");
  EXPECT_EQ(json("GET", "/api/ai/profiles")["profiles"][0]["name"], "新名字");
  // An empty key that is sent clears the secret, whereas a key left out of the request, as in the
  // patches above, leaves it alone.
  EXPECT_FALSE(json("PATCH", "/api/ai/profiles/" + ida, R"({"api_key": ""})")["profile"]["has_api_key"]);
  EXPECT_FALSE(security::has_secret("ai_profile_key:" + ida));
  EXPECT_TRUE(json("PATCH", "/api/ai/profiles/" + idb, R"({"api_key": " sk-b "})")["profile"]["has_api_key"]);
  EXPECT_EQ(security::get_secret("ai_profile_key:" + idb), "sk-b");

  // The stored key belongs to its address: the same address (trimmed) keeps it,
  // a new one drops it unless the key comes with it.
  EXPECT_TRUE(json("PATCH", "/api/ai/profiles/" + idb, R"({"base_url": ""})")["profile"]["has_api_key"]);
  EXPECT_FALSE(json("PATCH", "/api/ai/profiles/" + idb, R"({"base_url": "http://127.0.0.1:9/v1"})")["profile"]["has_api_key"]);
  EXPECT_FALSE(security::has_secret("ai_profile_key:" + idb));
  // The key was dropped with the move, so it is set again before checking that spaces around an
  // unchanged address do not count as a new one.
  json("PATCH", "/api/ai/profiles/" + idb, R"({"api_key": "sk-b"})");
  EXPECT_TRUE(json("PATCH", "/api/ai/profiles/" + idb, R"({"base_url": " http://127.0.0.1:9/v1 "})")["profile"]["has_api_key"]);
  Json moved = json("PATCH", "/api/ai/profiles/" + idb, R"({"base_url": "http://127.0.0.1:10/v1", "api_key": "sk-new"})");
  EXPECT_TRUE(moved["profile"]["has_api_key"]);
  EXPECT_EQ(security::get_secret("ai_profile_key:" + idb), "sk-new");

  // Refusals.
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "/api/ai/profiles/nope", R"({"name": "x"})"},
           {"DELETE", "/api/ai/profiles/nope", ""},
           {"PUT", "/api/ai/profiles/nope/activate", ""}}) {
    auto res = req(method, path, body);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(body_json(res)["detail"], "AI 配置不存在");
  }
  // Covers a context window that is too large, an empty name, a missing name and a name of 41
  // characters.
  for (const char* body : {R"({"name": "x", "context_window": 4000001})", R"({"name": ""})",
                           R"({"base_url": "x"})", R"({"name": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"})"}) {
    EXPECT_EQ(req("POST", "/api/ai/profiles", body).status, 422) << body;
  }
  // Zero removes the window, as shown above, but a negative number is refused.
  EXPECT_EQ(req("PATCH", "/api/ai/profiles/" + ida, R"({"context_window": -1})").status, 422);

  // Activate the second, delete it: the first remaining becomes active; its key goes too.
  EXPECT_EQ(json("PUT", "/api/ai/profiles/" + idb + "/activate"), Json({{"ok", true}, {"active_profile_id", idb}}));
  EXPECT_EQ(json("DELETE", "/api/ai/profiles/" + idb), Json({{"ok", true}}));
  EXPECT_FALSE(security::has_secret("ai_profile_key:" + idb));
  // The deleted profile was the active one, so the active id must move to a profile that still
  // exists. Once the last is gone it becomes null.
  EXPECT_EQ(json("GET", "/api/ai/profiles")["active_profile_id"], ida);
  json("DELETE", "/api/ai/profiles/" + ida);
  EXPECT_TRUE(json("GET", "/api/ai/profiles")["active_profile_id"].is_null());
}

TEST_F(AiProfilesTest, LostListComesBackFromBackupNotFromLegacy) {
  ai::save_profiles(Json::array({profile("aaaa0001", "一"), profile("aaaa0002", "二")}));
  ai::set_active_id("aaaa0002");
  // The legacy values are filled in as a competing source. Had they won, the listing would hold
  // one profile instead of two.
  db::set_setting("ai_base_url", "http://legacy/v1");
  db::set_setting("ai_model", "legacy-model");
  drop_setting("ai_profiles");
  Json listed = json("GET", "/api/ai/profiles");
  ASSERT_EQ(listed["profiles"].size(), 2u);
  EXPECT_EQ(listed["profiles"][1]["name"], "二");
  // The active id survives the restore because it names one of the restored profiles.
  EXPECT_EQ(listed["active_profile_id"], "aaaa0002");

  // An empty list with a usable backup is restored too; an active id that is
  // not among the restored profiles moves to the first.
  db::set_setting("ai_profiles", Json::array());
  ai::set_active_id("gone");
  EXPECT_EQ(ai::list_profiles().size(), 2u);
  EXPECT_EQ(ai::get_active_id(), "aaaa0001");
}

TEST_F(AiProfilesTest, LegacyConfigurationBecomesOneProfile) {
  struct Case {
    const char* base;
    const char* model;
    Json expected;
  } cases[] = {
      {" http://old/v1 ", "", profile("default", "我的配置", "http://old/v1", "")},
      {"http://old/v1", " qwen ", profile("default", "qwen", "http://old/v1", "qwen")},
  };
  security::set_secret("ai_api_key", "sk-legacy");
  for (const auto& c : cases) {
    // Each round needs the list, its backup and the copied key gone. With a backup left over, the
    // second round would restore the first round's profile instead of migrating again.
    drop_setting("ai_profiles");
    drop_setting("ai_profiles_backup");
    security::set_secret("ai_profile_key:default", "");
    db::set_setting("ai_base_url", c.base);
    db::set_setting("ai_model", c.model);
    EXPECT_EQ(ai::list_profiles(), Json::array({c.expected}));
    EXPECT_EQ(ai::get_active_id(), "default");
    EXPECT_EQ(security::get_secret("ai_profile_key:default"), "sk-legacy");
  }
  // Copied once: a key the user cleared later is not brought back.
  json("PATCH", "/api/ai/profiles/default", R"({"api_key": ""})");
  // The legacy key is still in the store during this second pass, so the check below shows that it
  // is not copied again.
  ai::list_profiles();
  EXPECT_FALSE(security::has_secret("ai_profile_key:default"));

  // Both legacy values empty: an empty list and no active profile.
  drop_setting("ai_profiles");
  drop_setting("ai_profiles_backup");
  // An address of spaces counts as empty, so there is nothing to migrate.
  db::set_setting("ai_base_url", " ");
  db::set_setting("ai_model", "");
  EXPECT_EQ(ai::list_profiles(), Json::array());
  // The rounds above left "default" as the active id. With no profiles left, that id must be
  // cleared too.
  EXPECT_EQ(ai::get_active_id(), std::nullopt);
}

TEST_F(AiProfilesTest, ConsistencyPassFixesOldNamesAndRemovesStrayKeys) {
  // Both profiles carry the same old name, so what separates them is the id. The new name comes
  // from the model with its spaces removed.
  ai::save_profiles(Json::array({profile("abcd1234", "默认", "http://h", "x"), profile("default", "默认", "http://h", " glm-4 ")}));
  security::set_secret("ai_profile_key:abcd1234", "k1");
  security::set_secret("ai_profile_key:deleted1", "stale");
  security::set_secret("account_pwd:1", "pw");
  Json list = json("GET", "/api/ai/profiles")["profiles"];
  EXPECT_EQ(list[0]["name"], "默认");  // only the migrated "default" profile is renamed
  EXPECT_EQ(list[1]["name"], "glm-4");
  EXPECT_EQ(db::get_setting("ai_profiles_backup")[1]["name"], "glm-4");
  // The key of a profile that is not in the list goes, while the key of a listed one stays. The
  // account password must survive, so the clean-up has to be limited to the ai_profile_key prefix.
  EXPECT_EQ(security::secret_keys(), (std::vector<std::string>{"ai_profile_key:abcd1234", "account_pwd:1"}));
}

TEST_F(AiProfilesTest, ResolutionAndTheMasterSwitch) {
  // Three kinds of profile: complete without a key, complete with spaces to trim and a key, and
  // one whose model is blank.
  ai::save_profiles(Json::array({profile("p1", "一", "http://one/v1", "m1"), profile("p2", "二", " http://two/v1 ", " m2 "),
                                 profile("p3", "半成品", "http://three", " ")}));
  security::set_secret("ai_profile_key:p2", "sk-two");
  ai::set_active_id("p2");
  EXPECT_EQ(ai::resolve_config(std::nullopt).base_url, "http://two/v1");
  EXPECT_EQ(ai::resolve_config(std::nullopt).model, "m2");
  EXPECT_EQ(ai::resolve_config(std::nullopt).api_key, "sk-two");
  EXPECT_EQ(ai::resolve_config("p1").model, "m1");
  // A profile without a key resolves to none. It must not borrow the key of the active profile p2.
  EXPECT_EQ(ai::resolve_config("p1").api_key, std::nullopt);
  EXPECT_EQ(ai::resolve_config("nope").model, "m2");  // unknown id: the active one
  ai::set_active_id("gone");
  EXPECT_EQ(ai::resolve_config("nope").model, "m1");  // then the first
  // A known but incomplete profile is an error when asked for by id. Falling back to another one
  // would hide the gap and use a model the caller did not choose.
  EXPECT_EQ(resolve_error("p3"), "AI 配置「半成品」不完整，请补全 Base URL 和模型名");

  EXPECT_EQ(json("PUT", "/api/ai/enabled", R"({"enabled": false})"), Json({{"ok", true}, {"ai_enabled", false}}));
  EXPECT_EQ(db::get_setting("ai_enabled"), "0");
  // The switch comes before the profile: p1 is complete and resolved a moment ago, yet it is
  // refused now.
  EXPECT_EQ(resolve_error("p1"), "AI 功能已停用，可在「设置 - AI 配置」重新开启");
  EXPECT_EQ(json("GET", "/api/ai/profiles")["profiles"].size(), 3u);  // nothing lost
  json("PUT", "/api/ai/enabled", R"({"enabled": true})");
  EXPECT_EQ(ai::resolve_config("p1").model, "m1");
  EXPECT_EQ(req("PUT", "/api/ai/enabled", "{}").status, 422);
  db::set_setting("ai_enabled", 0);  // only the text "0" switches AI off
  EXPECT_TRUE(ai::is_enabled());
}

TEST_F(AiProfilesTest, ModelListing) {
  FakeLlmServer server;
  ai::save_profiles(Json::array({profile("p1", "一", server.base_url(), "m")}));
  security::set_secret("ai_profile_key:p1", "sk-stored");

  server.push(LlmReply::models({"b-model", "a-model"}));
  // The server offers b-model first, so the answer shows that the names are sorted.
  EXPECT_EQ(json("POST", "/api/ai/models", R"({"profile_id": "p1"})"),
            Json::parse(R"({"ok": true, "models": ["a-model", "b-model"], "error": null})"));
  EXPECT_EQ(server.last().authorization, "Bearer sk-stored");
  server.push(LlmReply::models({"x"}));
  json("POST", "/api/ai/models", R"({"profile_id": "p1", "api_key": " sk-typed "})");
  EXPECT_EQ(server.last().authorization, "Bearer sk-typed");
  // A base URL typed in the form gets only the key typed with it.
  server.push(LlmReply::models({"x"}));
  // The typed address even equals the stored one, yet the stored key stays behind. "Bearer EMPTY"
  // is what goes out when there is no key.
  json("POST", "/api/ai/models", R"({"profile_id": "p1", "base_url": ")" + server.base_url() + R"("})");
  EXPECT_EQ(server.last().authorization, "Bearer EMPTY");

  server.push(LlmReply::error(401, "invalid_api_key"));
  Json failed = json("POST", "/api/ai/models", R"({"base_url": ")" + server.base_url() + R"("})");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["models"], Json::array());
  EXPECT_EQ(failed["error"], std::string("HTTP 401: invalid_api_key") + AUTH_HINT);
  // An unknown profile and a missing address still answer with status 200. The failure is told by
  // ok and error in the body.
  EXPECT_EQ(json("POST", "/api/ai/models", R"({"profile_id": "zzz"})"),
            Json::parse(R"({"ok": false, "models": [], "error": "AI 配置不存在"})"));
  EXPECT_EQ(json("POST", "/api/ai/models", ""), Json::parse(R"({"ok": false, "models": [], "error": "请先填写 Base URL"})"));
  // Four calls reached the server. The two refusals just above were settled without a request.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(AiProfilesTest, ConnectionTestRoute) {
  FakeLlmServer server;
  // Explicit values work with AI switched off and no profile at all.
  ai::set_enabled(false);
  server.push(LlmReply::text("pong"));
  Json ok = json("POST", "/api/ai/test", R"({"base_url": ")" + server.base_url() + R"(", "model": "typed"})");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["reply"], "pong");
  EXPECT_EQ(server.last().json["model"], "typed");
  // With no profile to supply the address, the test ends before a call is made: the latency is 0
  // and the typed model is echoed.
  EXPECT_EQ(json("POST", "/api/ai/test", R"({"model": "typed"})"),
            Json::parse(R"({"ok": false, "model": "typed", "reply": null, "latency_ms": 0,
                            "error": "请先填写 Base URL 和模型名"})"));

  // Absent fields fall back to the active profile, its key included.
  ai::set_enabled(true);
  ai::save_profiles(Json::array({profile("p1", "一", server.base_url(), "stored-model")}));
  ai::set_active_id("p1");
  security::set_secret("ai_profile_key:p1", "sk-p1");
  json("POST", "/api/ai/test", "{}");
  EXPECT_EQ(server.last().json["model"], "stored-model");
  EXPECT_EQ(server.last().authorization, "Bearer sk-p1");
  // Changing the model alone leaves the address as stored, so the stored key still goes along.
  json("POST", "/api/ai/test", R"({"model": "other"})");
  EXPECT_EQ(server.last().authorization, "Bearer sk-p1");
  // ...but never to another endpoint typed in the form.
  std::string other = "http://127.0.0.1:" + std::to_string(server.port()) + "/other/v1";
  json("POST", "/api/ai/test", R"({"base_url": ")" + other + R"("})");
  EXPECT_EQ(server.last().path, "/other/v1/chat/completions");
  EXPECT_EQ(server.last().authorization, "Bearer EMPTY");

  server.push(LlmReply::error(500, "boom"));
  // A failed model call is a normal answer of this route, with status 200 and the endpoint's
  // message in error.
  Json failed = json("POST", "/api/ai/test", "{}");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "HTTP 500: boom");
}
