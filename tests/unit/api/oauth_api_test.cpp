// OAuth routes that need no provider: the settings status and client saving,
// refusals of an authorization, the flow poll, and callbacks that must change
// nothing (unknown or replayed state) or settle the flow as failed (cancel).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "mail/oauth.hpp"
#include "security/secret_store.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::test;

namespace {

class OAuthApiTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    migrate();
    service_ = std::make_unique<app::Service>(app::ServiceOptions{{}, [] {}});
  }
  http::Response req(const std::string& method, const std::string& path, const std::string& body = {}) {
    return send(*service_, method, path, body);
  }
  // A browser coming back from the provider: no access cookie, host localhost.
  http::Response callback(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
    Call c;
    c.path = path;
    c.query = std::move(query);
    c.with_token = false;
    c.headers = {{"host", "localhost:8720"}};
    return call(*service_, c);
  }
  Json provider_status(const std::string& key) {
    Json status = body_json(req("GET", "/api/oauth/status"));
    for (const auto& p : status["providers"]) {
      if (p["key"] == key) return p;
    }
    return nullptr;
  }
  std::unique_ptr<app::Service> service_;
};

}  // namespace

TEST_F(OAuthApiTest, StatusSaysWhatToConfigureUntilAClientExists) {
  auto all = body_json(req("GET", "/api/oauth/status"))["providers"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["key"], "gmail");
  EXPECT_EQ(all[1]["key"], "outlook");
  Json g = all[0];
  EXPECT_EQ(g["configured"], false);
  EXPECT_EQ(g["builtin_available"], false);
  EXPECT_EQ(g["can_authorize"], false);
  EXPECT_EQ(g["client_source"], "");
  EXPECT_EQ(g["client_id_masked"], "");
  EXPECT_EQ(g["redirect_path"], "/oauth/callback");
  EXPECT_EQ(g["redirect_uri"], "http://localhost:8720/oauth/callback");
  EXPECT_NE(g["config_hint"].get<std::string>().find("设置-邮箱账号-OAuth2"), std::string::npos);
  EXPECT_NE(g["config_hint"].get<std::string>().find("oauth.json"), std::string::npos);

  auto res = req("POST", "/api/oauth/authorize", R"({"email": "Me@Gmail.com", "provider": "gmail"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(body_json(res)["detail"],
            "Gmail 暂无可用的 OAuth 客户端（内置凭证不可用且未配置自建客户端），请到 设置-邮箱账号-OAuth2 "
            "高级区配置自己的客户端");

  // A built-in client from the configuration file.
  write_text(data_dir() / "oauth.json", R"({"outlook": {"builtin_client": {"client_id": "b-id", "redirect_path": "/"}}})");
  Json o = provider_status("outlook");
  EXPECT_EQ(o["builtin_available"], true);
  EXPECT_EQ(o["client_source"], "builtin");
  EXPECT_EQ(o["redirect_uri"], "http://localhost:8720/");
  EXPECT_EQ(o["config_hint"], "");
}

TEST_F(OAuthApiTest, SavingAUserClient) {
  struct Case {
    const char* body;
    int status;
    const char* detail;
  } refusals[] = {
      {R"({"provider": "yahoo", "client_id": "a"})", 400, "未知的服务商"},
      {R"({"provider": "gmail", "client_id": " same ", "client_secret": "same"})", 400, "client_secret 不能与 client_id 相同"},
      {R"({"provider": "gmail", "client_id": "a", "redirect_path": "//x"})", 400,
       "回调路径需以 / 开头，且不含空格与 ? #（登记为根路径的客户端填 /）"},
      {R"({"provider": "gmail", "client_id": "a", "redirect_path": "/a?b"})", 400,
       "回调路径需以 / 开头，且不含空格与 ? #（登记为根路径的客户端填 /）"},
  };
  for (const auto& c : refusals) {
    auto res = req("PUT", "/api/oauth/config", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(body_json(res)["detail"], c.detail) << c.body;
  }
  EXPECT_FALSE(security::get_secret("oauth_client:gmail"));

  const std::string id36 = "123456789012-abcdefghijklmnopqrstuvw";
  auto res = req("PUT", "/api/oauth/config",
                 R"({"provider": "gmail", "client_id": ")" + id36 + R"(", "client_secret": "s", "redirect_path": "/"})");
  EXPECT_EQ(body_json(res), Json::parse(R"({"ok": true, "configured": true})"));
  Json g = provider_status("gmail");
  EXPECT_EQ(g["client_source"], "user");
  EXPECT_EQ(g["client_id_masked"], "123456…pqrstuvw");
  EXPECT_EQ(g["redirect_uri"], "http://localhost:8720/");
  // Nothing of the secret is shown.
  EXPECT_EQ(dump_json(body_json(req("GET", "/api/oauth/status"))).find("\"s\""), std::string::npos);

  res = req("PUT", "/api/oauth/config", R"({"provider": "gmail", "client_id": "", "client_secret": ""})");
  EXPECT_EQ(body_json(res)["configured"], false);
  EXPECT_EQ(provider_status("gmail")["can_authorize"], false);
}

TEST_F(OAuthApiTest, AuthorizationRefusalsAndTheFlowPoll) {
  req("PUT", "/api/oauth/config", R"({"provider": "outlook", "client_id": "cid"})");
  req("PUT", "/api/oauth/config", R"({"provider": "gmail", "client_id": "gid"})");
  struct Case {
    const char* body;
    const char* detail;
  } refusals[] = {
      {R"({"email": "not-an-address", "provider": "gmail"})", "邮箱地址格式不正确"},
      {R"({"email": "a@gmail.com", "provider": "yahoo"})", "未知的服务商"},
      {R"({"email": "a@gmail.com", "provider": "outlook"})", "邮箱域名不在 Outlook 的支持范围内"},
  };
  for (const auto& c : refusals) {
    auto res = req("POST", "/api/oauth/authorize", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(body_json(res)["detail"], c.detail) << c.body;
  }

  auto res = req("POST", "/api/oauth/authorize", R"({"email": " Me@GMAIL.com ", "provider": "gmail"})");
  ASSERT_EQ(res.status, 200) << res.body;
  Json a = body_json(res);
  std::string state = a["state"];
  std::string url = a["auth_url"];
  EXPECT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=gid&redirect_uri="
                      "http%3A%2F%2Flocalhost%3A8720%2Foauth%2Fcallback&response_type=code",
                      0),
            0u);
  EXPECT_NE(url.find("&state=" + state + "&code_challenge="), std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM accounts").value_or(-1), 0);  // no account yet

  EXPECT_EQ(body_json(req("GET", "/api/oauth/flow/" + state)),
            Json::parse(R"({"status": "pending", "detail": "", "email": "me@gmail.com"})"));
  res = req("GET", "/api/oauth/flow/nope");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(body_json(res)["detail"], "授权流程不存在或已过期");
}

TEST_F(OAuthApiTest, CallbacksThatChangeNothingOrSettleAsFailed) {
  req("PUT", "/api/oauth/config", R"({"provider": "gmail", "client_id": "gid"})");
  std::string state = body_json(req("POST", "/api/oauth/authorize", R"({"email": "me@gmail.com", "provider": "gmail"})"))["state"];

  auto res = callback("/oauth/callback", {{"state", "forged"}, {"code", "c"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("授权回调无效"), std::string::npos);
  EXPECT_NE(res.body.find("授权状态不存在或已过期，请回到 Velmo 重新发起授权。"), std::string::npos);
  EXPECT_EQ(body_json(req("GET", "/api/oauth/flow/" + state))["status"], "pending");

  // Cancelled at the provider, coming back to the root path.
  res = callback("/", {{"state", state}, {"error", "access_denied"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("授权未完成"), std::string::npos);
  EXPECT_NE(res.body.find("你在授权页面取消了授权"), std::string::npos);
  EXPECT_NE(res.body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(res.header("Content-Security-Policy")->find("script-src 'sha256-"), std::string::npos);
  EXPECT_EQ(body_json(req("GET", "/api/oauth/flow/" + state)),
            Json::parse(R"({"status": "error", "detail": "你在授权页面取消了授权", "email": "me@gmail.com"})"));

  // A replay of the used state is refused and leaves the outcome alone.
  res = callback("/oauth/callback", {{"state", state}, {"code", "c"}});
  EXPECT_NE(res.body.find("授权回调无效"), std::string::npos);
  EXPECT_EQ(body_json(req("GET", "/api/oauth/flow/" + state))["detail"], "你在授权页面取消了授权");

  // A provider error text is escaped on the page.
  state = body_json(req("POST", "/api/oauth/authorize", R"({"email": "me@gmail.com", "provider": "gmail"})"))["state"];
  res = callback("/oauth/callback", {{"state", state}, {"error", "<script>x</script>"}});
  EXPECT_EQ(res.body.find("<script>x"), std::string::npos);
  EXPECT_NE(res.body.find("服务商返回错误：&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(db::get_conn().scalar("SELECT COUNT(*) FROM accounts").value_or(-1), 0);

  // Without `state`, "/" is the start page (here not built): the app's shell
  // holds nothing of the user's and is served without a credential.
  EXPECT_EQ(callback("/", {}).status, 404);
  EXPECT_EQ(body_json(req("GET", "/"))["detail"], "前端未构建");
}
