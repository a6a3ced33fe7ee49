// The local-source guard: the management API answers only requests that come
// from this machine's browser. Refused: anything relayed by a public proxy (a
// header whose name begins with "cf-"), a Host that is not a loopback name or
// names another port, and a cross-site Origin. Paths under /api/ext/ skip the
// proxy and Origin checks (the external API checks its own keys) but still need
// a loopback Host: a foreign name there means DNS rebinding.
//
// Loopback is not the same as "the user": every local account and program can
// connect too, so the access check then asks for the token, a session secret
// or a signed address (see security/access_token.hpp), and a body a browser
// form could send without a preflight (text/plain, url-encoded) is refused, so
// a page cannot smuggle a request past the Origin-less paths of old browsers
// or plugins. The one exception is the launch page's form: a file:// page
// (Origin "null") posting the one-time ticket, which is worth nothing without
// the token.
#pragma once
#include <optional>
#include <string_view>

#include "http/types.hpp"

namespace velmo::app {

// Reached without the token: the launch route exchanges a one-time ticket for
// a session secret, the instance route answers the single-instance challenge.
inline constexpr std::string_view LAUNCH_PATH = "/api/launch";
inline constexpr std::string_view INSTANCE_PATH = "/api/instance";
// The external API's health check: no key, no call-log row.
inline constexpr std::string_view EXT_HEALTH_PATH = "/api/ext/v1/health";

// A 403 answer for a request that must be refused, or nothing. `server_port` is
// the port the service listens on (-1 when unknown).
std::optional<http::Response> local_source_guard(const http::Request& req, int server_port);

// 401 for a request without a credential, or nothing. Admitted: the token (a
// cookie or the X-Velmo-Token header: scripts), a session secret of this
// token (the X-Velmo-Session header: the page's own requests) and, for a GET,
// a signed address of the path. Exempt: the external API, the launch route,
// the instance challenge and the front-end files, which a navigation fetches
// without any header and which hold nothing of the user's (the page shows how
// to get in when its tab has no session); the OAuth callback among them acts
// only on a flow's single-use state.
std::optional<http::Response> access_check(const http::Request& req, std::string_view token);

// 415 for a state-changing request whose non-empty body is neither JSON nor a
// multipart upload, or nothing. A body-less request needs no type.
std::optional<http::Response> content_type_check(const http::Request& req);

// HTML answers must be revalidated; hashed front-end assets are immutable.
void apply_cache_headers(const http::Request& req, http::Response& res);

// The app's pages may not be framed and load only from this origin (the mail
// body frame inherits this policy, hence inline styles and remote images);
// API answers are not readable cross-origin. An answer that brings its own
// policy (attachments) keeps it.
void apply_security_headers(const http::Request& req, http::Response& res);

inline constexpr const char* APP_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: "
    "https:; font-src 'self' data:; connect-src 'self'; frame-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

bool is_local_host_name(std::string_view host);

}  // namespace velmo::app
