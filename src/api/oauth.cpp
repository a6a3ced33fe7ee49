// OAuth routes of the settings page and the sign-in: each provider's state and
// the callback address to register, saving the user's own client, starting an
// authorization, and polling a flow's outcome. The browser's return from the
// provider lands in oauth_callback.cpp.
#include <nlohmann/json.hpp>

#include "api/oauth_shared.hpp"
#include "api/routers.hpp"
#include "http/validation.hpp"
#include "mail/account_forms.hpp"
#include "mail/oauth.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

namespace oauth = mail::oauth;

// Shortens a client id for display. Up to 18 characters it comes back whole; a 30-character ASCII
// id becomes its first 6 characters, an ellipsis and its last 8. The length test also keeps size()
// - 8 from wrapping below zero.
std::string _mask(const std::string& id) {
  if (text::utf8_length(id) <= 18) return id;
  return text::utf8_prefix(id, 6) + "…" + id.substr(id.size() - 8);
}

// Builds one provider's entry for the status list. "can_authorize" is true with whichever client
// get_client finds, while "configured" looks only at the user's own, so a provider can be usable
// without being configured.
Json _status_item(const oauth::OAuthProvider& p, int port) {
  std::optional<oauth::OAuthClient> client = oauth::get_client(p.key);
  // Takes the optional itself, so there is a path to show and register even before a client
  // exists.
  std::string path = oauth::callback_path(client);
  return Json{{"key", p.key},
              {"name", p.name},
              {"configured", oauth::get_user_client(p.key).has_value()},
              {"builtin_available", oauth::builtin_available(p.key)},
              {"can_authorize", client.has_value()},
              {"client_source", client ? client->source : ""},
              {"client_id_masked", client ? _mask(client->client_id) : ""},
              {"redirect_path", path},
              {"redirect_uri", oauth_redirect_uri(port, path)},
              {"domains", p.domains},
              {"imap_server", p.imap_server},
              {"smtp_server", p.smtp_server},
              // Where the user's own client goes, and where a built-in one
              // would come from, for the settings page to say what to configure.
              {"config_hint", client ? std::string() : oauth_missing_client_message(p.name) + "（内置客户端可写入配置文件 " + oauth::config_file_candidates().front() + "）"}};
}

// Turns an unknown key into an argument error. It returns a copy, so the caller does not depend on
// the lookup result.
oauth::OAuthProvider _provider_or_400(const std::string& key) {
  auto p = oauth::find_provider(key);
  if (!p) throw ArgumentError("未知的服务商");
  return *p;
}

}  // namespace

// An authorization starts here and ends in the callback routes; the flow record, found by its
// state, links the two. The authorize route creates the flow and returns the state, and the flow
// route reads back the status the callback settled.
void register_oauth_routes(http::Router& r, const ApiContext& ctx) {
  r.get("/api/oauth/status", [ctx](http::Request& req, http::Response& res) {
    Json list = Json::array();
    // Worked out once, since every provider's redirect URI in this answer uses the port of the
    // same request.
    int port = oauth_request_port(req, ctx);
    for (const auto& p : oauth::providers()) list.push_back(_status_item(p, port));
    res.set_json(Json{{"providers", list}});
  });

  r.put("/api/oauth/config", [](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    std::string provider = f.req_str("provider");
    std::string client_id(text::trim(f.str_or("client_id", "")));
    std::string client_secret(text::trim(f.str_or("client_secret", "")));
    std::string path(text::trim(f.str_or("redirect_path", "")));
    f.check();
    // Called only for its exception; the result is not needed.
    _provider_or_400(provider);
    // Catches the same value pasted into both fields. Two empty values pass this test.
    if (!client_id.empty() && client_id == client_secret) throw ArgumentError("client_secret 不能与 client_id 相同");
    // The default goes in before the validation, so an omitted or blank path is stored as the
    // standard callback path.
    if (path.empty()) path = oauth::CALLBACK_PATH;
    if (!oauth::valid_callback_path(path)) {
      throw ArgumentError("回调路径需以 / 开头，且不含空格与 ? #（登记为根路径的客户端填 /）");
    }
    oauth::save_client(provider, client_id, client_secret, path);
    res.set_json(Json{{"ok", true}, {"configured", oauth::get_user_client(provider).has_value()}});
  });

  r.post("/api/oauth/authorize", [ctx](http::Request& req, http::Response& res) {
    auto f = http::Fields::body(req);
    // Lowercased because the domain is compared exactly with the provider's list further down.
    std::string email = text::lower_ascii(text::trim(f.req_str("email")));
    std::string provider_key = f.req_str("provider");
    f.check();
    if (!mail::is_valid_email(email)) throw ArgumentError("邮箱地址格式不正确");
    oauth::OAuthProvider p = _provider_or_400(provider_key);
    std::string domain = email.substr(email.rfind('@') + 1);
    if (std::find(p.domains.begin(), p.domains.end(), domain) == p.domains.end()) {
      throw ArgumentError("邮箱域名不在 " + p.name + " 的支持范围内");
    }
    std::optional<oauth::OAuthClient> client = oauth::get_client(p.key);
    // Refused before create_flow, so a missing client leaves no flow behind.
    if (!client) throw ArgumentError(oauth_missing_client_message(p.name));
    std::string redirect_uri = oauth_redirect_uri(oauth_request_port(req, ctx), oauth::callback_path(client));
    // The flow keeps the redirect URI and the code verifier because the callback needs both for
    // the token exchange. Only the challenge derived from the verifier goes into the browser's
    // URL.
    auto [state, flow] = oauth::create_flow(email, p.key, redirect_uri);
    std::string url =
        oauth::build_auth_url(p, client->client_id, redirect_uri, state, oauth::challenge_from_verifier(flow.code_verifier));
    res.set_json(Json{{"auth_url", url}, {"state", state}});
  });

  r.get("/api/oauth/flow/{state}", [](http::Request& req, http::Response& res) {
    auto flow = oauth::get_flow(req.path_params["state"]);
    if (!flow) throw Error(ErrorKind::not_found, "授权流程不存在或已过期");
    res.set_json(Json{{"status", flow->status}, {"detail", flow->detail}, {"email", flow->email}});
  });
}

}  // namespace velmo::api
