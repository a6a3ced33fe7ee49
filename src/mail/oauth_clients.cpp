// The OAuth provider table and the choice of client. The providers' published
// endpoints and servers are the defaults; the configuration file oauth.json
// may override them per provider (a test stand-in, a regional endpoint) and is
// the only source of built-in clients, so no identifier or secret is part of
// the program. The file is read at each use: it is small, and an edit takes
// effect without a restart.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/oauth.hpp"
#include "security/secret_store.hpp"
#include "util/config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#ifndef VELMO_OAUTH_CONFIG_FILE
// Lays the configuration file over the compiled-in provider table and picks the client that a
// sign-in or a refresh uses. File data goes from config_file_candidates through _config to
// providers and builtin_client; a user client comes from the secret store through get_user_client
// instead. Both kinds of client end in _parse_client, so they obey the same rules. Nothing is kept
// between calls: two calls in a row can see different file contents, and callers get copies of
// their own.
#define VELMO_OAUTH_CONFIG_FILE ""
#endif

namespace velmo::mail::oauth {
namespace {

constexpr size_t CONFIG_MAX_BYTES = 64 * 1024;

std::vector<OAuthProvider> _default_providers() {
  OAuthProvider gmail;
  gmail.key = "gmail";
  gmail.name = "Gmail";
  gmail.domains = {"gmail.com", "googlemail.com"};
  gmail.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  gmail.token_url = "https://oauth2.googleapis.com/token";
  gmail.scope = "https://mail.google.com/";
  gmail.imap_server = "imap.gmail.com";
  gmail.imap_port = 993;
  gmail.smtp_server = "smtp.gmail.com";
  gmail.smtp_port = 465;
  // For Google, access_type=offline asks for a refresh token and prompt=consent makes it issue one
  // again on a repeated sign-in. Without a refresh token in the record, ensure_access_token gives
  // up.
  gmail.extra_auth_params = {{"access_type", "offline"}, {"prompt", "consent"}};

  OAuthProvider outlook;
  outlook.key = "outlook";
  outlook.name = "Outlook";
  outlook.domains = {"outlook.com", "hotmail.com", "live.com", "msn.com"};
  outlook.auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  outlook.token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  // offline_access is the scope that makes Microsoft return a refresh token; the other two scopes
  // cover IMAP and SMTP.
  outlook.scope =
      "offline_access https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
  outlook.imap_server = "outlook.office365.com";
  outlook.imap_port = 993;
  outlook.smtp_server = "smtp-mail.outlook.com";
  // 587 is the submission port, where TLS starts with STARTTLS, unlike 465 above, where TLS starts
  // with the connection.
  outlook.smtp_port = 587;
  return {gmail, outlook};
}

// The configuration file's provider objects, or an empty object. A file that
// cannot be read or parsed counts as absent (and is logged once per read).
Json _config() {
  // The first candidate that is a regular file decides alone. Files are not merged, and a file
  // that turns out to be unusable ends the search with an empty object instead of moving on to the
  // next path.
  for (const auto& candidate : config_file_candidates()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    std::ifstream in(candidate, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    std::optional<Json> parsed;
    // A text over the limit is not parsed, so it takes the same warning path as bad JSON; exactly
    // 65536 bytes is still accepted.
    if (text.size() <= CONFIG_MAX_BYTES) parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
      log::Logger("oauth").warning("ignoring {}: not a JSON object", candidate);
      return Json::object();
    }
    return *parsed;
  }
  return Json::object();
}

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test.
std::string _str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An override that is missing, blank or of the wrong type leaves the default in place. The key,
// name, scope and extra parameters of a provider are not open to overrides.
void _apply_overrides(OAuthProvider& p, const Json& o) {
  if (!o.is_object()) return;
  // Each pair holds a field name and a pointer into p, so writing through target changes the
  // caller's provider.
  for (auto [field, target] : {std::pair{"auth_url", &p.auth_url}, {"token_url", &p.token_url},
                               {"imap_server", &p.imap_server}, {"smtp_server", &p.smtp_server}}) {
    std::string v(text::trim(_str(o, field)));
    if (!v.empty()) *target = v;
  }
  for (auto [field, target] : {std::pair{"imap_port", &p.imap_port}, {"smtp_port", &p.smtp_port}}) {
    auto it = o.find(field);
    // Only JSON integers from 1 to 65535 count: 1993 is taken, while "993" in quotes, 0 and 70000
    // leave the default port.
    if (it != o.end() && it->is_number_integer() && *it > 0 && *it < 65536) *target = it->get<int>();
  }
  auto d = o.find("domains");
  if (d != o.end() && d->is_array()) {
    std::vector<std::string> domains;
    for (const auto& x : *d) {
      // Lower case is needed because match_oauth_provider compares with a lower-cased domain.
      if (x.is_string() && !x.get<std::string>().empty()) domains.push_back(text::lower_ascii(x.get<std::string>()));
    }
    // The list replaces the default domains and does not extend them. A list without one usable
    // entry changes nothing, so a provider never ends up without domains.
    if (!domains.empty()) p.domains = std::move(domains);
  }
}

// A record without a client_id is no client at all, while a missing secret or path just stays
// empty. The source field is left empty for the callers to fill in.
std::optional<OAuthClient> _parse_client(std::string_view text) {
  std::optional<Json> j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  OAuthClient c;
  c.client_id = std::string(text::trim(_str(*j, "client_id")));
  if (c.client_id.empty()) return std::nullopt;
  c.client_secret = std::string(text::trim(_str(*j, "client_secret")));
  c.redirect_path = std::string(text::trim(_str(*j, "redirect_path")));
  return c;
}

}  // namespace

std::vector<std::string> config_file_candidates() {
  std::vector<std::string> out;
  out.push_back((config::data_dir() / "oauth.json").string());
  out.push_back((config::install_dir() / "oauth.json").string());
  // Comes last, so a file in the data or install directory wins over the path set at build time.
  if (std::string_view(VELMO_OAUTH_CONFIG_FILE).size() > 0) out.emplace_back(VELMO_OAUTH_CONFIG_FILE);
  return out;
}

std::vector<OAuthProvider> providers() {
  std::vector<OAuthProvider> list = _default_providers();
  Json cfg = _config();
  // The loop runs over the built-in table, so a key in the file that matches no provider here is
  // ignored: the file can change providers but not add them.
  for (auto& p : list) {
    auto it = cfg.find(p.key);
    if (it != cfg.end()) _apply_overrides(p, *it);
  }
  return list;
}

std::optional<OAuthProvider> find_provider(std::string_view key) {
  for (auto& p : providers()) {
    if (p.key == key) return p;
  }
  return std::nullopt;
}

std::optional<OAuthProvider> match_oauth_provider(std::string_view email) {
  std::string addr = text::lower_ascii(text::trim(email));
  auto at = addr.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string domain = addr.substr(at + 1);
  for (auto& p : providers()) {
    for (const auto& d : p.domains) {
      if (d == domain) return p;
    }
  }
  return std::nullopt;
}

std::string client_key(std::string_view provider) { return "oauth_client:" + std::string(provider); }
std::string token_key(long long account_id) { return "oauth_token:" + std::to_string(account_id); }

// A stored record that cannot be parsed counts as no client, so get_client then falls back to the
// built-in one.
std::optional<OAuthClient> get_user_client(std::string_view provider) {
  std::optional<std::string> stored = security::get_secret(client_key(provider));
  if (!stored) return std::nullopt;
  return _parse_client(*stored);
}

std::optional<OAuthClient> builtin_client(std::string_view provider) {
  Json cfg = _config();
  auto it = cfg.find(std::string(provider));
  if (it == cfg.end() || !it->is_object()) return std::nullopt;
  auto c = it->find("builtin_client");
  if (c == it->end() || !c->is_object()) return std::nullopt;
  // Turned back into text so that the same parser trims and checks it as it does for a user
  // client.
  std::optional<OAuthClient> client = _parse_client(c->dump());
  if (client) client->source = "builtin";
  return client;
}

std::optional<OAuthClient> get_client(std::string_view provider) {
  if (auto user = get_user_client(provider)) {
    user->source = "user";
    return user;
  }
  return builtin_client(provider);
}

bool builtin_available(std::string_view provider) { return builtin_client(provider).has_value(); }
bool configured(std::string_view provider) { return get_client(provider).has_value(); }

// Compares client ids because a refresh token works only with the client it was issued to. If the
// token came from built-in client A and the user has since configured client B, A is returned
// although get_client would now prefer B. An empty or unknown id leads to get_client.
std::optional<OAuthClient> client_for_refresh(std::string_view provider, std::string_view token_client_id) {
  if (!token_client_id.empty()) {
    if (auto b = builtin_client(provider); b && b->client_id == token_client_id) return b;
    if (auto u = get_user_client(provider); u && u->client_id == token_client_id) {
      u->source = "user";
      return u;
    }
  }
  return get_client(provider);
}

void save_client(std::string_view provider, std::string_view client_id, std::string_view client_secret,
                 std::string_view redirect_path) {
  std::string id(text::trim(client_id));
  std::string secret(text::trim(client_secret));
  if (id.empty() && secret.empty()) {
    security::set_secret(client_key(provider), "");
    return;
  }
  Json rec{{"client_id", id}, {"client_secret", secret}};
  std::string path(text::trim(redirect_path));
  // The default path is left out of the record, since callback_path fills it in. Validity is not
  // checked here but when the path is read.
  if (!path.empty() && path != CALLBACK_PATH) rec["redirect_path"] = path;
  security::set_secret(client_key(provider), rec.dump());
}

// A leading "//" would make a URL parser read the next part as a host name, and "?" or "#" would
// end the path and start a query or fragment.
bool valid_callback_path(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.starts_with("//")) return false;
  for (char c : path) {
    if (c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      return false;
    }
  }
  return true;
}

// No client, a blank path and an invalid path all give the default, so the result is always a
// valid callback path.
std::string callback_path(const std::optional<OAuthClient>& client) {
  if (!client) return CALLBACK_PATH;
  std::string path(text::trim(client->redirect_path));
  return valid_callback_path(path) ? path : std::string(CALLBACK_PATH);
}

}  // namespace velmo::mail::oauth
