// Routes outside /api that the browser reaches directly: the start page "/"
// and the loopback OAuth callback. Clients registered with the root path come
// back to "/" too; a request carrying `state` is a callback.
//
// Every outcome of a callback is a small result page (status 200) and a
// settled flow, so both the sign-in window and the polling front end learn it.
// A state that is unknown, expired or already used changes nothing.
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/oauth_shared.hpp"
#include "api/routers.hpp"
#include "http/static_files.hpp"
#include "mail/oauth.hpp"
#include "mailbox/account_admin.hpp"
#include "security/cipher.hpp"
#include "sync/sync_engine.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

namespace oauth = mail::oauth;

// This text is both embedded in the page and hashed for its policy, so the two stay in step when
// it is edited. It closes the window after 2 seconds, and only if another window opened it.
constexpr const char* CLOSE_SCRIPT = "if (window.opener) setTimeout(function () { window.close(); }, 2000);";

// The page allows its own one script (by hash) and inline style, nothing else.
std::string _csp() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(CLOSE_SCRIPT), std::char_traits<char>::length(CLOSE_SCRIPT), digest);
  // The policy wants the base64 of the raw 32 digest bytes, not of their hex form.
  std::string hash = security::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + hash + "'";
}

// Title and detail are escaped here, so callers pass plain text. The script element must hold
// exactly CLOSE_SCRIPT: even one added space around it would change the hash and the browser would
// refuse to run it.
void _page(http::Response& res, bool ok, const std::string& title, const std::string& detail) {
  std::string html =
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + text::escape_html(title) +
      " · Velmo</title><style>"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f9fafb;"
      "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif}"
      ".card{background:#fff;border-radius:16px;box-shadow:0 10px 30px rgba(0,0,0,.08);padding:36px 44px;"
      "max-width:420px}h1{font-size:18px;margin:0 0 12px;color:" +
      std::string(ok ? "#10b981" : "#ef4444") +
      "}p{font-size:14px;color:#4b5563;line-height:1.7;margin:0;word-break:break-word;overflow-wrap:anywhere}"
      "</style></head><body><div class=\"card\"><h1>" +
      text::escape_html(title) + "</h1><p>" + text::escape_html(detail) + "</p></div><script>" + CLOSE_SCRIPT +
      "</script></body></html>";
  res.set_text(std::move(html), "text/html; charset=utf-8");
  res.set_header("Content-Security-Policy", _csp());
  // The address of this page can carry the authorization code and state, so the answer is not
  // cached and no referrer is sent on.
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

// A missing parameter and an empty one look the same to the callers.
std::string _param(const http::Request& req, const char* name) { return req.query_value(name).value_or(""); }

// Claims the flow, handles a refusal by the provider, then exchanges the code, saves the account
// with its tokens and starts a sync. Once the flow is claimed, each ending settles it and then
// writes the page.
void _callback(const http::Request& req, http::Response& res) {
  const std::string state = _param(req, "state");
  const std::string error = _param(req, "error");
  // Claimed before the error parameter is looked at, so a request with an unknown state cannot
  // settle anything.
  std::optional<oauth::Flow> flow = oauth::claim_flow(state);
  if (!flow) return _page(res, false, "授权回调无效", "授权状态不存在或已过期，请回到 Velmo 重新发起授权。");
  if (!error.empty()) {
    // A cancelled consent gets its own wording; other error values are cleaned and cut to 200
    // characters, as they come straight from the query string.
    std::string detail = error == "access_denied" ? "你在授权页面取消了授权"
                                                  : "服务商返回错误：" + text::utf8_prefix(text::to_valid_utf8(error), 200);
    oauth::settle_flow(state, false, detail);
    return _page(res, false, "授权未完成", detail);
  }
  try {
    std::optional<oauth::OAuthProvider> p = oauth::find_provider(flow->provider);
    // Thrown inside the try block so that the handler below settles the flow as it does for a
    // failed exchange.
    if (!p) throw oauth::OAuthError("OAuth 服务商标识无效，请重新授权");
    std::optional<oauth::OAuthClient> client = oauth::get_client(p->key);
    if (!client) throw oauth::OAuthError(oauth_missing_client_message(p->name));
    const std::string code = _param(req, "code");
    if (code.empty()) throw oauth::OAuthError(p->name + " 授权失败：服务商未返回授权码");
    // The verifier and redirect URI are those stored at the start: the provider compares them with
    // the authorization request, so rebuilding the URI from this request could make the exchange
    // fail.
    Json tokens = oauth::exchange_code(*p, client->client_id, code, flow->code_verifier, flow->redirect_uri,
                                       client->client_secret);
    mail::MailConfig servers;
    servers.imap_server = p->imap_server;
    servers.imap_port = p->imap_port;
    servers.smtp_server = p->smtp_server;
    servers.smtp_port = p->smtp_port;
    // The order matters: the upsert yields the id under which the tokens are stored, and the sync
    // starts only once they are there.
    long long id = mailbox::upsert_oauth_account(flow->email, p->key, p->name, servers);
    oauth::store_tokens(id, p->key, flow->email, tokens, client->client_id);
    sync::start_sync(id, {"INBOX"});
    std::string detail = flow->email + " 已接入 Velmo";
    oauth::settle_flow(state, true, detail);
    _page(res, true, "授权成功", flow->email + " 已接入 Velmo，正在后台同步邮件，本页可关闭。");
  } catch (const oauth::OAuthError& e) {
    // The flow gets the bare message, while the page adds a hint about configuring one's own
    // client.
    oauth::settle_flow(state, false, e.message());
    _page(res, false, "授权失败",
          e.message() + "（如反复失败，可在 设置-邮箱账号-OAuth2 高级区 配置自己的 OAuth 客户端后重试）");
  } catch (const std::exception& e) {
    log::Logger("oauth").error("callback failed: {}", e.what());
    // Cut to 300 characters including the prefix; the log line above keeps the full text.
    std::string detail = text::utf8_prefix(text::to_valid_utf8(std::string("内部错误: ") + e.what()), 300);
    oauth::settle_flow(state, false, detail);
    _page(res, false, "授权失败", detail);
  }
}

}  // namespace

// Prefers the port of the connection itself, then the one the context reports. ctx.port may be
// unset, and a value of 0 or less counts as unknown.
int oauth_request_port(const http::Request& req, const ApiContext& ctx) {
  if (req.local_port > 0) return req.local_port;
  if (ctx.port) {
    int p = ctx.port();
    if (p > 0) return p;
  }
  return 8720;
}

std::string oauth_redirect_uri(int port, const std::string& path) {
  return "http://localhost:" + std::to_string(port) + path;
}

std::string oauth_missing_client_message(const std::string& provider_name) {
  return provider_name +
         " 暂无可用的 OAuth 客户端（内置凭证不可用且未配置自建客户端），请到 设置-邮箱账号-OAuth2 高级区配置自己的客户端";
}

void register_oauth_callback_routes(http::Router& r, const ApiContext& ctx) {
  r.get(oauth::CALLBACK_PATH, [](http::Request& req, http::Response& res) { _callback(req, res); });
  r.get("/", [ctx](http::Request& req, http::Response& res) {
    // Tested before the front end is served, so sign-in through the root path works even when no
    // front end is built.
    if (req.query_value("state")) return _callback(req, res);
    if (ctx.frontend.empty() || !http::serve_index(ctx.frontend, res)) throw Error(ErrorKind::not_found, "前端未构建");
  });
}

}  // namespace velmo::api
