// OAuth without a network: PKCE, the authorization URL, the choice of client
// between the configuration file and the user's own, callback paths, the flow
// table's single use and expiry, and the stored token record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/accounts.hpp"
#include "mail/oauth.hpp"
#include "security/secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace velmo;
using namespace velmo::mail::oauth;

namespace {

class OAuthTest : public test::DataDirTest {
 protected:
  void write_config(const std::string& json) { test::write_text(data_dir() / "oauth.json", json); }
};

}  // namespace

TEST(OAuthPkce, ChallengeAndPair) {
  // RFC 7636 appendix B.
  EXPECT_EQ(challenge_from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto [v1, c1] = pkce_pair();
  auto [v2, c2] = pkce_pair();
  EXPECT_EQ(v1.size(), 64u);
  EXPECT_EQ(c1.size(), 43u);
  EXPECT_EQ(c1, challenge_from_verifier(v1));
  EXPECT_NE(v1, v2);
  EXPECT_EQ(v1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST_F(OAuthTest, AuthUrlParameterOrderAndEncoding) {
  auto gmail = *find_provider("gmail");
  EXPECT_EQ(build_auth_url(gmail, "id 1", "http://localhost:8720/", "st", "ch"),
            gmail.auth_url +
                "?client_id=id+1&redirect_uri=http%3A%2F%2Flocalhost%3A8720%2F&response_type=code"
                "&scope=https%3A%2F%2Fmail.google.com%2F&state=st&code_challenge=ch&code_challenge_method=S256"
                "&access_type=offline&prompt=consent");
  auto outlook = *find_provider("outlook");
  std::string url = build_auth_url(outlook, "x", "http://localhost:1/oauth/callback", "s", "c");
  EXPECT_NE(url.find("&scope=offline_access+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+"), std::string::npos);
  EXPECT_EQ(url.find("access_type"), std::string::npos);
}

TEST_F(OAuthTest, ProvidersMatchDomainsAndConfigurationOverrides) {
  EXPECT_EQ(match_oauth_provider(" Someone@GMAIL.com ")->key, "gmail");
  EXPECT_EQ(match_oauth_provider("a@hotmail.com")->name, "Outlook");
  EXPECT_FALSE(match_oauth_provider("a@example.com"));
  write_config(R"({"gmail": {"token_url": "https://localhost:1/token", "domains": ["Velmo.Test"], "smtp_port": 587}})");
  auto g = *find_provider("gmail");
  EXPECT_EQ(g.token_url, "https://localhost:1/token");
  EXPECT_EQ(g.domains, std::vector<std::string>{"velmo.test"});
  EXPECT_EQ(g.smtp_port, 587);
  EXPECT_EQ(g.imap_server, "imap.gmail.com");
  EXPECT_EQ(match_oauth_provider("x@velmo.test")->key, "gmail");
  // A broken file counts as absent.
  write_config("{not json");
  EXPECT_EQ(find_provider("gmail")->token_url, "https://oauth2.googleapis.com/token");
}

TEST_F(OAuthTest, NoBuiltinClientWithoutConfiguration) {
  for (const char* p : {"gmail", "outlook"}) {
    EXPECT_FALSE(builtin_available(p)) << p;
    EXPECT_FALSE(configured(p)) << p;
    EXPECT_FALSE(get_client(p)) << p;
  }
}

TEST_F(OAuthTest, UserClientWinsAndRefreshUsesTheIssuingClient) {
  write_config(R"({"gmail": {"builtin_client": {"client_id": "builtin-id", "client_secret": "bs", "redirect_path": "/"}}})");
  EXPECT_EQ(get_client("gmail")->source, "builtin");
  EXPECT_EQ(callback_path(get_client("gmail")), "/");

  save_client("gmail", " user-id ", " user-secret ", "/oauth/callback");
  auto c = get_client("gmail");
  EXPECT_EQ(c->source, "user");
  EXPECT_EQ(c->client_id, "user-id");
  EXPECT_EQ(c->client_secret, "user-secret");
  // The default path is not stored.
  EXPECT_EQ(parse_json(*security::get_secret("oauth_client:gmail"))->contains("redirect_path"), false);

  EXPECT_EQ(client_for_refresh("gmail", "builtin-id")->client_id, "builtin-id");
  EXPECT_EQ(client_for_refresh("gmail", "user-id")->client_id, "user-id");
  EXPECT_EQ(client_for_refresh("gmail", "")->client_id, "user-id");
  EXPECT_EQ(client_for_refresh("gmail", "gone")->client_id, "user-id");

  save_client("gmail", "  ", "");
  EXPECT_FALSE(security::get_secret("oauth_client:gmail"));
  EXPECT_EQ(get_client("gmail")->source, "builtin");

  security::set_secret("oauth_client:outlook", "{broken");
  EXPECT_FALSE(get_user_client("outlook"));
}

TEST(OAuthPaths, CallbackPathOfAClient) {
  struct Case {
    const char* stored;
    const char* path;
  } cases[] = {{"", "/oauth/callback"},  {"/", "/"},          {"/cb", "/cb"},
               {"//evil", "/oauth/callback"}, {"/a?b", "/oauth/callback"}, {"/a#b", "/oauth/callback"},
               {"/a b", "/oauth/callback"},   {"cb", "/oauth/callback"}};
  for (const auto& c : cases) {
    OAuthClient client{"id", "", c.stored, "user"};
    EXPECT_EQ(callback_path(client), c.path) << c.stored;
  }
  EXPECT_EQ(callback_path(std::nullopt), "/oauth/callback");
}

TEST(OAuthFlows, SingleUseAndExpiry) {
  const double t0 = 1'000'000;
  auto [state, flow] = create_flow("a@gmail.com", "gmail", "http://localhost:1/", t0);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(flow.status, "pending");
  EXPECT_EQ(flow.code_verifier.size(), 64u);
  EXPECT_FALSE(get_flow("unknown", t0));

  // The callback takes the verifier once; a replay of the same state is refused.
  auto claimed = claim_flow(state, t0 + 5);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->code_verifier, flow.code_verifier);
  EXPECT_FALSE(claim_flow(state, t0 + 6));
  settle_flow(state, true, "a@gmail.com 已接入 Velmo");
  EXPECT_FALSE(claim_flow(state, t0 + 7));
  auto settled = get_flow(state, t0 + 600);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, "done");
  EXPECT_EQ(settled->detail, "a@gmail.com 已接入 Velmo");
  EXPECT_TRUE(settled->code_verifier.empty());
  EXPECT_FALSE(get_flow(state, t0 + 601));

  // An expired pending flow cannot be claimed, and a later flow prunes it.
  auto [old_state, old_flow] = create_flow("b@gmail.com", "gmail", "http://localhost:1/", t0);
  EXPECT_FALSE(claim_flow(old_state, t0 + 601));
  create_flow("c@gmail.com", "gmail", "http://localhost:1/", t0 + 601);
  EXPECT_FALSE(get_flow(old_state, t0));
}

TEST_F(OAuthTest, TokenRecordAndMissingTokens) {
  migrate();
  double before = now_seconds();
  store_tokens(7, "gmail", "a@gmail.com", Json{{"access_token", "at1"}, {"refresh_token", "rt1"}}, "cid");
  Json rec = *load_token(7);
  EXPECT_EQ(rec["refresh_token"], "rt1");
  EXPECT_EQ(rec["client_id"], "cid");
  double expires_at = rec["expires_at"].get<double>();
  EXPECT_GE(expires_at, before + 3480);
  EXPECT_LE(expires_at, now_seconds() + 3480);
  // A response without a refresh token keeps the stored one.
  store_tokens(7, "gmail", "a@gmail.com", Json{{"access_token", "at2"}, {"expires_in", 600}}, "cid");
  rec = *load_token(7);
  EXPECT_EQ(rec["access_token"], "at2");
  EXPECT_EQ(rec["refresh_token"], "rt1");
  EXPECT_EQ(ensure_access_token(7), "at2");  // still valid: no request
  delete_token(7);
  EXPECT_FALSE(has_token(7));

  try {
    ensure_access_token(7);
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.message(), "缺少 OAuth 令牌，请重新授权");
  }
  // A record naming an unknown provider, already expired.
  security::set_secret("oauth_token:8", R"({"provider":"nope","refresh_token":"r","access_token":"a","expires_at":1})");
  try {
    ensure_access_token(8);
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.message(), "OAuth 服务商标识无效，请重新授权");
  }
  // No client for the refresh (nothing configured).
  security::set_secret("oauth_token:9", R"({"provider":"gmail","refresh_token":"r","access_token":"a","expires_at":1})");
  try {
    ensure_access_token(9);
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.message(), "Gmail 的 OAuth 客户端不可用，请在设置页重新配置或重新授权");
  }
}
