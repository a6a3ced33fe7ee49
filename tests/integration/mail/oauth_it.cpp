// OAuth against a local HTTPS token endpoint standing in for the provider, and
// the real Dovecot and SMTP sink that accept XOAUTH2 tokens listed in the test
// environment's token file: code exchange, refresh with rotation, error
// answers, racing refreshes, the proxy-then-direct retry, and a sign-in through
// the callback routes that ends in a sync, an IMAP login and a send.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "mail/accounts.hpp"
#include "mail/oauth.hpp"
#include "security/secret_store.hpp"
#include "support/fake_token_server.hpp"
#include "support/scoped_env.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "support/testenv.hpp"
#include "sync/sync_engine.hpp"

using namespace velmo;
using namespace velmo::mail;
using namespace velmo::mail::oauth;

namespace {

class OAuthIt : public test::MailServerTest {
 protected:
  void SetUp() override {
    test::MailServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::close_all_conns();
    dir_ = std::make_unique<test::TempDir>();
    ::setenv("VELMO_DATA_DIR", dir_->path().c_str(), 1);
    db::run_migrations();
    vars_.clear_proxies();
    token_ = std::make_unique<test::FakeTokenServer>(env().cert_chain(), env().cert_key());
    // The provider's endpoints and servers point at the local stand-ins, and
    // its domain is the test environment's.
    Json cfg = {{"gmail",
                 {{"token_url", token_->url()},
                  {"domains", {"velmo.test"}},
                  {"imap_server", "localhost"},
                  {"imap_port", env().imaps_port()},
                  {"smtp_server", "localhost"},
                  {"smtp_port", env().submission_port()}}}};
    test::write_text(dir_->path() / "oauth.json", cfg.dump());
    save_client("gmail", "user-client", "");
  }
  void TearDown() override {
    token_.reset();
    db::close_all_conns();
    ::unsetenv("VELMO_DATA_DIR");
  }
  static std::string message_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const OAuthError& e) {
      return e.message();
    }
    return "no error";
  }
  // A token the test Dovecot and SMTP sink accept for `user`.
  std::string grant_token(const std::string& user) {
    std::string tok = "ya29.oauth-" + test::unique_token();
    std::ofstream(env().dir() / "tokens", std::ios::app) << tok << " " << user << "\n";
    return tok;
  }
  long long add_oauth_account(const std::string& email) {
    auto& c = db::get_conn();
    c.run("INSERT INTO accounts(email, imap_server, imap_port, smtp_server, smtp_port, auth_type, oauth_provider) "
          "VALUES(?, 'localhost', ?, 'localhost', ?, 'oauth2', 'gmail')",
          {email, env().imaps_port(), env().submission_port()});
    return c.last_insert_id();
  }
  // An expired access token (the margin makes 100 s already past) with a refresh token.
  void store_expired(long long id, const std::string& email, const std::string& refresh) {
    store_tokens(id, "gmail", email, Json{{"access_token", "old"}, {"refresh_token", refresh}, {"expires_in", 100}},
                 "user-client");
  }
  test::ScopedEnv vars_;
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::FakeTokenServer> token_;
};

}  // namespace

TEST_F(OAuthIt, CodeExchangeSendsThePkceFormAndTranslatesErrors) {
  auto gmail = *find_provider("gmail");
  Json t = exchange_code(gmail, "cid", "the code", "verifier", "http://localhost:1/", "");
  EXPECT_EQ(t["access_token"], "fresh-1");
  auto form = token_->requests().at(0);
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", "cid"},
                                                       {"code", "the code"},
                                                       {"code_verifier", "verifier"},
                                                       {"redirect_uri", "http://localhost:1/"},
                                                       {"grant_type", "authorization_code"}}));
  exchange_code(gmail, "cid", "c", "v", "http://localhost:1/", "web-secret");
  EXPECT_EQ(token_->requests().at(1).at("client_secret"), "web-secret");

  struct Case {
    test::TokenReply reply;
    std::string message;
  } cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"},
       "Gmail 授权失败：授权已过期或已被撤销，请重新授权"},
      {{401, R"({"error":"invalid_client"})"}, "Gmail 授权失败：client_id / client_secret 不正确，请检查 OAuth 客户端配置"},
      {{400, R"({"error":"invalid_request","error_description":"client_secret is missing."})"},
       "Gmail 授权失败：该 OAuth 客户端是 Web 类型，换令牌必须附 client_secret：到 设置-邮箱账号-OAuth2 点「修改」"
       "补填后重新授权；或改用「桌面应用」类型的客户端 ID"},
      {{400, R"({"error":"temporarily_unavailable","error_description":"try later"})"}, "Gmail 授权失败：try later"},
      {{400, R"({"error":"odd"})"}, "Gmail 授权失败：odd"},
      {{200, R"({"token_type":"Bearer"})"}, "Gmail 授权失败：未知错误"},
      {{502, "<html><body>Bad Gateway</body></html>", "text/html"}, "Gmail 令牌服务返回异常（HTTP 502）"},
  };
  for (const auto& c : cases) {
    token_->push(c.reply);
    EXPECT_EQ(message_of([&] { exchange_code(gmail, "cid", "c", "v", "http://localhost:1/"); }), c.message)
        << c.reply.body;
  }
}

TEST_F(OAuthIt, RefreshBeforeExpiryWithRotationAndFailureKeepsTheRecord) {
  const std::string email = "rot@velmo.test";
  long long id = add_oauth_account(email);
  // Valid for longer than the margin: no request.
  store_tokens(id, "gmail", email, Json{{"access_token", "a0"}, {"refresh_token", "r0"}, {"expires_in", 3600}}, "user-client");
  EXPECT_EQ(ensure_access_token(id), "a0");
  EXPECT_TRUE(token_->requests().empty());
  // Within the last 120 s of the provider's lifetime: refreshed.
  store_tokens(id, "gmail", email, Json{{"access_token", "a0"}, {"refresh_token", "r0"}, {"expires_in", 119}}, "user-client");
  token_->push({200, R"({"access_token":"a1","refresh_token":"r1","expires_in":100})"});
  EXPECT_EQ(ensure_access_token(id), "a1");
  auto form = token_->requests().at(0);
  EXPECT_EQ(form, (std::map<std::string, std::string>{
                      {"client_id", "user-client"}, {"refresh_token", "r0"}, {"grant_type", "refresh_token"}}));
  // Rotated: the next refresh (a1 lived only 100 s) sends r1; an answer
  // without a refresh token keeps r1.
  token_->push({200, R"({"access_token":"a2","expires_in":100})"});
  EXPECT_EQ(ensure_access_token(id), "a2");
  EXPECT_EQ(token_->requests().at(1).at("refresh_token"), "r1");
  EXPECT_EQ((*load_token(id))["refresh_token"], "r1");
  token_->push({200, R"({"access_token":"a3","expires_in":3600})"});
  EXPECT_EQ(ensure_access_token(id), "a3");
  EXPECT_EQ(token_->requests().at(2).at("refresh_token"), "r1");

  // A revoked grant: load_account reports it, the record stays for the next try.
  store_expired(id, email, "r-revoked");
  Json before = *load_token(id);
  token_->push({400, R"({"error":"invalid_grant"})"});
  try {
    load_account(id);
    FAIL() << "no error";
  } catch (const MailError& e) {
    EXPECT_EQ(e.code(), "oauth_error");
    EXPECT_EQ(e.message(), "Gmail 授权失败：授权已过期或已被撤销，请重新授权");
  }
  EXPECT_EQ(*load_token(id), before);
  EXPECT_TRUE(has_credentials(id));
  // The secret store holds no token in the clear.
  std::ifstream f(dir_->path() / "secrets.json");
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("r-revoked"), std::string::npos);
}

TEST_F(OAuthIt, RacingRefreshesOfOneAccountSendOneRequest) {
  long long id = add_oauth_account("race@velmo.test");
  store_expired(id, "race@velmo.test", "r0");
  // A slow endpoint keeps the first refresh in flight while the second asks.
  token_->push({200, R"({"access_token":"slow","refresh_token":"r1","expires_in":3600})", "application/json",
                std::chrono::milliseconds(800)});
  auto first = std::async(std::launch::async, [&] { return ensure_access_token(id); });
  auto second = std::async(std::launch::async, [&] { return ensure_access_token(id); });
  EXPECT_EQ(first.get(), "slow");
  EXPECT_EQ(second.get(), "slow");
  EXPECT_EQ(token_->requests().size(), 1u);
}

TEST_F(OAuthIt, UnreachableProxyRetriesDirectlyButAProviderAnswerIsFinal) {
  auto gmail = *find_provider("gmail");
  {
    test::ScopedEnv proxy;
    proxy.set("https_proxy", "http://127.0.0.1:1");
    EXPECT_EQ(exchange_code(gmail, "cid", "c", "v", "http://localhost:1/")["access_token"], "fresh-1");
    EXPECT_EQ(token_->requests().size(), 1u);
  }
  {
    // Through the real HTTP CONNECT proxy, the provider refuses: no retry.
    auto p = env().proxy(test::ProxyKind::http);
    ASSERT_TRUE(p);
    test::ScopedEnv proxy;
    proxy.set("https_proxy", "http://" + p->host + ":" + std::to_string(p->port));
    token_->push({400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(message_of([&] { exchange_code(gmail, "cid", "c", "v", "http://localhost:1/"); }),
              "Gmail 授权失败：授权已过期或已被撤销，请重新授权");
    EXPECT_EQ(token_->requests().size(), 2u);
  }
  // Nothing listens: the direct attempt's error is reported as a transport failure.
  token_.reset();
  try {
    exchange_code(gmail, "cid", "c", "v", "http://localhost:1/");
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_TRUE(e.transport());
    EXPECT_EQ(e.message().rfind("无法连接 Gmail 令牌服务：", 0), 0u) << e.message();
  }
}

TEST_F(OAuthIt, SignInThroughTheCallbackThenSyncLoginSendAndDelete) {
  app::Service service(app::ServiceOptions{{}, [] {}});
  const std::string user = env().new_user("oauth");
  const std::string access = grant_token(user);

  auto res = test::send(service, "POST", "/api/oauth/authorize",
                        Json{{"email", user}, {"provider", "gmail"}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  std::string state = test::body_json(res)["state"];
  std::string url = test::body_json(res)["auth_url"];

  token_->push({200, Json{{"access_token", access}, {"refresh_token", "r-" + test::unique_token()},
                          {"expires_in", 3600}}.dump()});
  test::Call cb;
  cb.path = "/oauth/callback";
  cb.query = {{"state", state}, {"code", "code-from-provider"}};
  cb.with_token = false;
  cb.headers = {{"host", "localhost:8720"}};
  res = test::call(service, cb);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("授权成功"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find(access), std::string::npos);

  // The exchange carried the verifier whose challenge was in the authorization URL.
  auto form = token_->requests().at(0);
  EXPECT_NE(url.find("code_challenge=" + challenge_from_verifier(form.at("code_verifier"))), std::string::npos);
  EXPECT_EQ(form.at("redirect_uri"), "http://localhost:8720/oauth/callback");
  EXPECT_EQ(test::body_json(test::send(service, "GET", "/api/oauth/flow/" + state, "")),
            Json({{"status", "done"}, {"detail", user + " 已接入 Velmo"}, {"email", user}}));

  auto row = db::get_conn().one("SELECT * FROM accounts WHERE email = ?", {user});
  ASSERT_TRUE(row);
  long long id = row->integer("id");
  EXPECT_EQ(row->text("auth_type"), "oauth2");
  EXPECT_EQ(row->text("oauth_provider"), "gmail");
  EXPECT_EQ(row->text("provider_name"), "Gmail");
  EXPECT_EQ((*load_token(id))["client_id"], "user-client");

  // The first sync runs in the background with XOAUTH2.
  std::string status;
  for (int i = 0; i < 300 && status != "ok" && status != "auth_error" && status != "connection_error"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = db::get_conn().one("SELECT status FROM accounts WHERE id = ?", {id})->text("status");
  }
  EXPECT_EQ(status, "ok");
  sync::stop_sync(id, std::chrono::seconds(10));

  AccountHandle h = load_account(id);
  ASSERT_TRUE(h.cfg.access_token);
  EXPECT_EQ(*h.cfg.access_token, access);
  imap::ImapOptions direct;
  direct.proxy = [] { return std::optional<ProxySettings>(); };
  EXPECT_NO_THROW(open_imap(h, direct));

  std::string marker = "oauth-send-" + test::unique_token();
  OutgoingMail mail;
  mail.to = {"bob@example.com"};
  mail.subject = marker;
  mail.body_text = "sent with XOAUTH2";
  send_message(h, mail, env().smtp_options(h.cfg), direct);
  auto rec = env().sink_find(marker);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->meta.find("\"auth_user\": \"" + user + "\""), std::string::npos) << rec->meta;

  // Deleting the account removes its token.
  EXPECT_EQ(test::send(service, "DELETE", "/api/accounts/" + std::to_string(id), "").status, 200);
  EXPECT_FALSE(has_token(id));
  EXPECT_FALSE(security::has_secret("oauth_token:" + std::to_string(id)));
}
