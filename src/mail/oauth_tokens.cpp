// The token endpoint (code exchange and refresh), its error translation, the
// stored token record and its refresh under a per-account lock.
//
// A refresh token is bound to the client that issued it, and Microsoft rotates
// it on every refresh: two concurrent refreshes of one account would leave one
// of them holding an invalidated token, hence one lock per account held for
// the whole of ensure_access_token.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "mail/oauth.hpp"
#include "mail/proxy.hpp"
#include "security/secret_store.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::mail::oauth {
namespace {

// Trades codes and refresh tokens for access tokens and keeps the result in the secret store.
// exchange_code and refresh_tokens only build the form; _token_request chooses the route and
// _post_once sends it and checks the answer. store_tokens turns an answer into the stored record,
// which ensure_access_token reads, renews when needed and writes back. Failures at the endpoint
// leave as OAuthError, and its transport flag tells "not reached" from "refused". The time-out
// applies to each attempt, so a request retried without the proxy can take about twice as long.
constexpr auto TOKEN_TIMEOUT = std::chrono::seconds(30);
constexpr size_t TOKEN_BODY_MAX = 1u << 20;
constexpr long long DEFAULT_EXPIRES_IN = 3600;

// Goes from the most specific text to the least: a known error code, then any mention of
// client_secret, then the provider's description, its bare code and a generic text.
// "invalid_request" with "client_secret is missing" is not in the table but gets the advice about
// web clients from the second step.
std::string _hint(const Json& body) {
  std::string code, desc;
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = body.find("error_description"); it != body.end() && it->is_string()) desc = it->get<std::string>();
  }
  static const std::map<std::string, std::string> table = {
      {"invalid_grant", "授权已过期或已被撤销，请重新授权"},
      {"invalid_client", "client_id / client_secret 不正确，请检查 OAuth 客户端配置"},
      {"redirect_uri_mismatch", "回调地址与 OAuth 客户端登记的不一致，请按设置页显示的地址登记"},
      {"unauthorized_client", "该 OAuth 客户端类型不允许此流程，请检查客户端创建时的类型选择"},
  };
  if (auto it = table.find(code); it != table.end()) return it->second;
  if ((code + " " + desc).find("client_secret") != std::string::npos) {
    return "该 OAuth 客户端是 Web 类型，换令牌必须附 client_secret：到 设置-邮箱账号-OAuth2 点「修改」补填后重新授权；"
           "或改用「桌面应用」类型的客户端 ID";
  }
  // Provider text is repaired to valid UTF-8 before it is cut, so that the cut works on whole
  // characters.
  if (!desc.empty()) return text::utf8_prefix(text::to_valid_utf8(desc), 300);
  if (!code.empty()) return text::utf8_prefix(text::to_valid_utf8(code), 100);
  return "未知错误";
}

Json _post_once(const OAuthProvider& provider, const std::string& form, const std::string& proxy) {
  httpclient::Options o;
  o.timeout = TOKEN_TIMEOUT;
  o.connect_timeout = TOKEN_TIMEOUT;
  o.proxy = proxy;
  o.max_body = TOKEN_BODY_MAX;
  // The form carries the code or refresh token and perhaps the client secret, so it goes to
  // token_url and is not passed on to another address. A redirect answer ends as an error below.
  o.follow_redirects = false;
  o.headers = {"Accept: application/json"};
  httpclient::Result r = httpclient::post(provider.token_url, form, "application/x-www-form-urlencoded", o);
  // The only place that sets the transport flag, which is what allows _token_request to try again
  // without the proxy.
  if (!r.ok) throw OAuthError("无法连接 " + provider.name + " 令牌服务：" + r.error, true);
  std::optional<Json> body = parse_json(r.body);
  // Checked before the status so that an HTML error page, say with HTTP 502, is reported by its
  // status instead of being searched for an error code.
  if (!body || !body->is_object()) {
    throw OAuthError(provider.name + " 令牌服务返回异常（HTTP " + std::to_string(r.status) + "）");
  }
  auto at = body->find("access_token");
  // A 200 without a usable access_token is a failure too. Callers can therefore rely on a
  // non-empty access_token in what this returns.
  if (r.status != 200 || at == body->end() || !at->is_string() || at->get<std::string>().empty()) {
    throw OAuthError(provider.name + " 授权失败：" + _hint(*body));
  }
  return *body;
}

// Through the system proxy when there is one, and once more directly when the
// proxy could not be reached; an answer from the provider is never retried.
Json _token_request(const OAuthProvider& provider, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Encoded once, so both attempts send the same form.
  std::string form = form_encode(fields);
  if (std::optional<std::string> proxy = http_proxy_arg()) {
    try {
      return _post_once(provider, form, *proxy);
    } catch (const OAuthError& e) {
      // Any other error means that the provider or something in between has answered; a second try
      // could use up a one-time code or token.
      if (!e.transport()) throw;
      log::Logger("oauth").warning("{} token request through the proxy failed; retrying directly", provider.key);
    }
  }
  return _post_once(provider, form, "");
}

// Accepts a number or a numeric string, so 3599 and "3599" both give 3599. A missing, unreadable,
// zero or negative value gives the default of 3600.
long long _expires_in(const Json& tokens) {
  auto it = tokens.find("expires_in");
  long long v = 0;
  if (it != tokens.end()) {
    if (it->is_number()) v = static_cast<long long>(it->get<double>());
    else if (it->is_string() && !text::parse_int64(it->get<std::string>(), v)) v = 0;
  }
  return v > 0 ? v : DEFAULT_EXPIRES_IN;
}

// JSON null also reads as empty, which is how the null refresh_token that store_tokens may write
// comes back as "no token".
std::string _text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The guard protects only the map and is released on return, so accounts do not wait for each
// other's network requests. Entries are never erased, which keeps the returned reference valid for
// as long as a caller holds the mutex.
std::mutex& _account_lock(long long account_id) {
  static std::mutex guard;
  static std::map<long long, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& slot = locks[account_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// Wall-clock time, because expires_at is stored and must still mean the same after a restart.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The verifier must be the one whose challenge went into the authorization URL, and redirect_uri
// must be the same as in that URL, or the provider refuses the code.
Json exchange_code(const OAuthProvider& provider, const std::string& client_id, const std::string& code,
                   const std::string& code_verifier, const std::string& redirect_uri,
                   const std::string& client_secret) {
  std::vector<std::pair<std::string, std::string>> f = {{"client_id", client_id},
                                                        {"code", code},
                                                        {"code_verifier", code_verifier},
                                                        {"redirect_uri", redirect_uri},
                                                        {"grant_type", "authorization_code"}};
  if (!client_secret.empty()) f.emplace_back("client_secret", client_secret);
  return _token_request(provider, f);
}

Json refresh_tokens(const OAuthProvider& provider, const std::string& client_id, const std::string& refresh_token,
                    const std::string& client_secret) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"client_id", client_id}, {"refresh_token", refresh_token}, {"grant_type", "refresh_token"}};
  if (!client_secret.empty()) f.emplace_back("client_secret", client_secret);
  return _token_request(provider, f);
}

// A record that is not a JSON object counts as no token, which leads the user to sign in again.
std::optional<Json> load_token(long long account_id) {
  std::optional<std::string> stored = security::get_secret(token_key(account_id));
  if (!stored) return std::nullopt;
  std::optional<Json> j = parse_json(*stored);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Asks only whether a record is stored; it neither parses the record nor looks at the expiry.
bool has_token(long long account_id) { return security::has_secret(token_key(account_id)); }

// Writing an empty value is how a secret is removed here, as in save_client.
void delete_token(long long account_id) { security::set_secret(token_key(account_id), ""); }

void store_tokens(long long account_id, const std::string& provider, const std::string& email, const Json& tokens,
                  const std::string& client_id) {
  std::string refresh = _text_field(tokens, "refresh_token");
  if (refresh.empty()) {
    // Providers that do not rotate send no refresh token with a refresh
    // answer: the one already stored stays valid (RFC 6749 section 6).
    if (auto old = load_token(account_id)) refresh = _text_field(*old, "refresh_token");
  }
  // The safety margin is taken off once, here: an expires_in of 3600 is stored as now plus 3480
  // seconds. ensure_access_token compares with the plain clock and must not subtract it again. The
  // record is replaced as a whole, so a field left out here is lost.
  Json rec{{"provider", provider},
           {"email", email},
           {"access_token", _text_field(tokens, "access_token")},
           {"refresh_token", refresh.empty() ? Json(nullptr) : Json(refresh)},
           {"expires_at", now_seconds() + static_cast<double>(_expires_in(tokens) - EXPIRY_MARGIN_SECONDS)},
           {"client_id", client_id}};
  security::set_secret(token_key(account_id), rec.dump());
}

// Returns the stored token while it is fresh, and otherwise refreshes it and stores the answer.
// The lock is not recursive, so nothing called from here may call this again for the same account.
std::string ensure_access_token(long long account_id) {
  std::lock_guard<std::mutex> lock(_account_lock(account_id));
  // Loaded after the lock is taken: a thread that waited for another one's refresh then reads the
  // new record and returns its token without a request.
  std::optional<Json> rec = load_token(account_id);
  std::string refresh = rec ? _text_field(*rec, "refresh_token") : std::string();
  // Checked first, even if the access token is still fresh. A non-empty refresh token also proves
  // that rec has a value, which the lines below rely on.
  if (refresh.empty()) throw OAuthError("缺少 OAuth 令牌，请重新授权");
  std::string access = _text_field(*rec, "access_token");
  auto exp = rec->find("expires_at");
  // A record without a numeric expires_at counts as expired and is refreshed.
  double expires_at = exp != rec->end() && exp->is_number() ? exp->get<double>() : 0;
  if (!access.empty() && now_seconds() < expires_at) return access;

  std::string provider_key = _text_field(*rec, "provider");
  std::optional<OAuthProvider> provider = find_provider(provider_key);
  if (!provider) throw OAuthError("OAuth 服务商标识无效，请重新授权");
  std::optional<OAuthClient> client = client_for_refresh(provider_key, _text_field(*rec, "client_id"));
  if (!client) throw OAuthError(provider->name + " 的 OAuth 客户端不可用，请在设置页重新配置或重新授权");
  Json fresh = refresh_tokens(*provider, client->client_id, refresh, client->client_secret);
  // Stored before the token is returned, because the answer may hold a new refresh token that
  // replaces the old one. If the refresh throws, the old record stays as it was. The id of the
  // client just used is saved so that client_for_refresh finds the same one next time.
  store_tokens(account_id, provider_key, _text_field(*rec, "email"), fresh, client->client_id);
  log::Logger("oauth", log::Level::info).info("account {}: access token refreshed", account_id);
  return _text_field(fresh, "access_token");
}

}  // namespace velmo::mail::oauth
