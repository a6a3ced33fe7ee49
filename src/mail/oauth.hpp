// OAuth 2.0 sign-in for Gmail and Outlook accounts: the provider table, the
// choice of client (a user-configured client always wins over the built-in
// one), PKCE (RFC 7636, S256) and the authorization URL, the token endpoint
// with its error translation, the stored token record with its refresh, and
// the in-memory table of browser flows under way.
//
// No client identifier or secret is written in this program. Built-in clients
// and provider endpoint overrides come from the configuration file oauth.json
// (data directory first, then the install directory), read at each use; when
// it is absent there is no built-in client and only a user-configured client
// (secret store `oauth_client:{provider}`) can sign in.
//
// Tokens live only in the secret store (`oauth_token:{account_id}`); no message
// of an OAuthError ever carries token material.
//
// Threads: ensure_access_token holds a per-account lock for its whole run, so
// two threads that find the token expired send one refresh. Flows live in one
// process-wide table behind its own mutex.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velmo::mail::oauth {

inline constexpr const char* CALLBACK_PATH = "/oauth/callback";
inline constexpr const char* ROOT_CALLBACK_PATH = "/";
inline constexpr int FLOW_TTL_SECONDS = 600;
// The access token counts as expired this long before the provider says so.
inline constexpr int EXPIRY_MARGIN_SECONDS = 120;

// A user-facing Chinese message without token material; `transport` is true
// only when the token endpoint could not be reached at all.
class OAuthError : public Error {
 public:
  explicit OAuthError(const std::string& message, bool transport = false)
      : Error(ErrorKind::not_configured, message), transport_(transport) {}
  bool transport() const { return transport_; }

 private:
  bool transport_;
};

struct OAuthProvider {
  std::string key;   // "gmail" or "outlook"
  std::string name;  // "Gmail", "Outlook"
  std::vector<std::string> domains;
  std::string auth_url;
  std::string token_url;
  std::string scope;
  std::string imap_server;
  int imap_port = 993;
  std::string smtp_server;
  int smtp_port = 465;
  std::vector<std::pair<std::string, std::string>> extra_auth_params;
};

struct OAuthClient {
  std::string client_id;
  std::string client_secret;   // empty for a desktop client using pure PKCE
  std::string redirect_path;   // empty: the default callback path
  std::string source;          // "user" or "builtin" when handed out by get_client
};

// The configuration file's path candidates, in lookup order.
std::vector<std::string> config_file_candidates();

// The provider table in its fixed order, with overrides from the configuration
// file applied; find_provider by key; match_oauth_provider by the address's
// domain (after the last "@", trimmed and lower-cased).
std::vector<OAuthProvider> providers();
std::optional<OAuthProvider> find_provider(std::string_view key);
std::optional<OAuthProvider> match_oauth_provider(std::string_view email);

std::string client_key(std::string_view provider);
std::string token_key(long long account_id);

std::optional<OAuthClient> get_user_client(std::string_view provider);
std::optional<OAuthClient> builtin_client(std::string_view provider);
std::optional<OAuthClient> get_client(std::string_view provider);  // user first, then built-in
bool builtin_available(std::string_view provider);
bool configured(std::string_view provider);
// The client that issued the refresh token, when it is still known; else the
// effective client.
std::optional<OAuthClient> client_for_refresh(std::string_view provider, std::string_view token_client_id);
// Both id and secret blank removes the user client.
void save_client(std::string_view provider, std::string_view client_id, std::string_view client_secret = "",
                 std::string_view redirect_path = "");
// A path beginning with "/" (not "//") without blanks, "?" or "#".
bool valid_callback_path(std::string_view path);
std::string callback_path(const std::optional<OAuthClient>& client);

// (verifier, challenge): 48 random bytes as unpadded URL-safe Base64 (64
// characters), and the unpadded URL-safe Base64 of its SHA-256 (43).
std::pair<std::string, std::string> pkce_pair();
// application/x-www-form-urlencoded: space as "+", all but unreserved
// characters percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string challenge_from_verifier(std::string_view verifier);
std::string build_auth_url(const OAuthProvider& provider, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view code_challenge);

// The token endpoint. Throws OAuthError. An empty secret is not sent.
Json exchange_code(const OAuthProvider& provider, const std::string& client_id, const std::string& code,
                   const std::string& code_verifier, const std::string& redirect_uri,
                   const std::string& client_secret = "");
Json refresh_tokens(const OAuthProvider& provider, const std::string& client_id, const std::string& refresh_token,
                    const std::string& client_secret = "");

std::optional<Json> load_token(long long account_id);
bool has_token(long long account_id);
void delete_token(long long account_id);
// Writes the record from a token response; a response without a refresh token
// keeps the stored one (providers that do not rotate).
void store_tokens(long long account_id, const std::string& provider, const std::string& email, const Json& tokens,
                  const std::string& client_id = "");
// A valid access token, refreshed under the account's lock when it is about to
// expire. Throws OAuthError.
std::string ensure_access_token(long long account_id);

struct Flow {
  std::string email;
  std::string provider;
  std::string code_verifier;  // cleared when the flow is settled (used once)
  std::string redirect_uri;
  double created = 0;         // seconds since the epoch
  std::string status = "pending";  // "pending", "done", "error"
  std::string detail;
};

double now_seconds();

// (state, flow): prunes flows older than FLOW_TTL_SECONDS, then stores it.
// `now` is the clock (tests pass their own).
std::pair<std::string, Flow> create_flow(const std::string& email, const std::string& provider,
                                         const std::string& redirect_uri, double now = now_seconds());
// The live flow, or nothing when unknown or expired.
std::optional<Flow> get_flow(const std::string& state, double now = now_seconds());
// Takes a pending flow for its callback, verifier included, and clears the
// stored verifier so that it serves once: nothing when the state is unknown,
// expired or was already used.
std::optional<Flow> claim_flow(const std::string& state, double now = now_seconds());
void settle_flow(const std::string& state, bool ok, const std::string& detail);

}  // namespace velmo::mail::oauth
