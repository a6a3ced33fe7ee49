// Local-source guard.
#include "app/local_guard.hpp"

#include <nlohmann/json.hpp>

#include "http/error_mapping.hpp"
#include "security/access_token.hpp"
#include "util/text.hpp"

namespace velmo::app {
namespace {

// Wraps the text in a forbidden Error and lets render_error build the answer, so a refusal takes
// the same form as an error rendered from a thrown exception.
http::Response _refuse(const http::Request& req, const char* detail) {
  http::Response res;
  http::render_error(req, res, std::make_exception_ptr(Error(ErrorKind::forbidden, detail)));
  return res;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
};

// Parses an Origin header the way a URL parser would; nothing when it is not a
// URL at all (a bad IPv6 bracket, a port that is not a number in 0..65535).
std::optional<Origin> _parse_origin(std::string_view value) {
  Origin o;
  auto sep = value.find("://");
  // Returns an empty Origin, not nullopt. The guard then refuses it for its scheme, as
  // cross-origin, and not as unparsable.
  if (sep == std::string_view::npos) return o;  // no scheme, no host: a parseable non-URL
  o.scheme = text::lower_ascii(value.substr(0, sep));
  std::string_view rest = value.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, end);
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  std::string_view port_text;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8000" gives the host "::1" and the port text "8000". Anything but a colon after the
  // bracket is an error.
  if (!netloc.empty() && netloc.front() == '[') {
    auto close = netloc.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = std::string(netloc.substr(1, close - 1));
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    if (netloc.find(']') != std::string_view::npos) return std::nullopt;
    auto colon = netloc.rfind(':');
    if (colon != std::string_view::npos) {
      o.host = std::string(netloc.substr(0, colon));
      port_text = netloc.substr(colon + 1);
    } else {
      o.host = std::string(netloc);
    }
  }
  if (!port_text.empty()) {
    long long port;
    // The parse must come first, since port has no value until it succeeds. A leading '+' is
    // refused separately, because a port in a URL consists of digits only.
    if (!text::parse_int64(port_text, port) || port < 0 || port > 65535 || port_text.front() == '+') {
      return std::nullopt;
    }
    o.port = static_cast<int>(port);
  }
  o.host = text::lower_ascii(o.host);
  return o;
}

}  // namespace

bool is_local_host_name(std::string_view host) {
  std::string h(host);
  while (!h.empty() && h.front() == '[') h.erase(h.begin());
  while (!h.empty() && h.back() == ']') h.pop_back();
  h = text::lower_ascii(h);
  return h == "::1" || h == "127.0.0.1" || h == "localhost";
}

// Returns nullopt to let the request go on, or the finished refusal. The checks run in order:
// proxy headers, Host, then Origin. A server_port of 0 or less turns the port comparisons off.
std::optional<http::Response> local_source_guard(const http::Request& req, int server_port) {
  for (const auto& [name, value] : req.headers) {
    // Tests for a prefix in lower case, so it matches names that req.headers holds in lower case.
    // External requests are exempt from this check.
    if (!req.is_external() && name.rfind("cf-", 0) == 0) {
      return _refuse(req, "拒绝经公网代理的管理面请求（检测到 Cloudflare 边缘特征）");
    }
  }

  std::string host_header = req.header("host");
  std::string host = host_header;
  std::string port;
  // Splits at the last colon: "localhost:8000" becomes localhost and 8000. For a bare "::1" the
  // left part would be ":", which still contains a colon, so the whole header is taken as the
  // host.
  if (auto colon = host_header.rfind(':'); colon != std::string::npos) {
    host = host_header.substr(0, colon);
    port = host_header.substr(colon + 1);
    if (host.empty() || host.find(':') != std::string::npos) {
      host = host_header;
      port.clear();
    }
  }
  // A missing Host is refused, because an empty name is not local. A Host without a port passes,
  // and a given port is compared as text.
  if (!is_local_host_name(host) || (!port.empty() && server_port > 0 && port != std::to_string(server_port))) {
    return _refuse(req, "拒绝非本机 Host 的请求");
  }
  // Placed after the Host check, so external requests skip only the Origin rules below.
  if (req.is_external()) return std::nullopt;

  std::string origin = req.header("origin");
  // The launcher's page is a local file: its form posts with an opaque origin.
  if (origin == "null" && req.method == "POST" && req.path == LAUNCH_PATH) return std::nullopt;
  // A request without an Origin header passes this guard; access_check deals separately with
  // whether it carries a credential.
  if (!origin.empty()) {
    auto parsed = _parse_origin(origin);
    if (!parsed) return _refuse(req, "拒绝无法解析的 Origin");
    // An origin without a port means the scheme's default one: http://127.0.0.1
    // is a page on port 80, not this service.
    int origin_port = parsed->port ? *parsed->port : parsed->scheme == "https" ? 443 : 80;
    if ((parsed->scheme != "http" && parsed->scheme != "https") || !is_local_host_name(parsed->host) ||
        (server_port > 0 && origin_port != server_port)) {
      return _refuse(req, "拒绝跨源请求");
    }
  }
  return std::nullopt;
}

// Returns nullopt when access is granted, otherwise a 401. Any one accepted credential is enough,
// and the order in which they are tried does not change the result.
std::optional<http::Response> access_check(const http::Request& req, std::string_view token) {
  if (req.is_external()) return std::nullopt;
  bool reading = req.method == "GET" || req.method == "HEAD";
  // Reads outside /api/ need no token, so the page itself can load before it holds one.
  if (reading && req.path.rfind("/api/", 0) != 0) return std::nullopt;
  // The launch path is open to every method, the instance path only to GET and HEAD.
  if (req.path == LAUNCH_PATH || (reading && req.path == INSTANCE_PATH)) return std::nullopt;
  // With an empty token no credential is even compared, so the request falls through to the 401.
  if (!token.empty()) {
    if (security::cookie_carries_token(req.header("cookie"), token)) return std::nullopt;
    if (req.has_header(security::TOKEN_HEADER) && security::same_secret(req.header(security::TOKEN_HEADER), token)) {
      return std::nullopt;
    }
    if (security::valid_session_secret(token, req.header(security::SESSION_HEADER))) return std::nullopt;
    // A signed address counts only for reads and needs both exp and sig. The request's own path
    // goes into the check along with them.
    if (reading) {
      auto expiry = req.query_value("exp");
      auto signature = req.query_value("sig");
      if (expiry && signature && security::valid_path_signature(token, req.path, *expiry, *signature)) {
        return std::nullopt;
      }
    }
  }

  static const char* detail =
      "未授权：请用 velmo 命令或桌面图标打开 Velmo（本机脚本请在 Cookie 或 X-Velmo-Token 头中带上数据目录 access-token "
      "文件里的令牌；令牌在每次启动时更换，请每次重新读取）";
  http::Response res;
  // Reads outside /api/ have already returned, so the HTML page answers only other methods on
  // those paths.
  if (req.path.rfind("/api/", 0) == 0) {
    res.set_json(Json{{"detail", detail}}, 401);
  } else {
    res.set_text(std::string("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Velmo</title></head>"
                             "<body><h1>需要从 Velmo 打开</h1><p>") +
                     detail + "</p></body></html>",
                 "text/html; charset=utf-8", 401);
  }
  return res;
}

std::optional<http::Response> content_type_check(const http::Request& req) {
  if (req.is_external()) return std::nullopt;
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  if (req.path == LAUNCH_PATH) return std::nullopt;  // the launch page's form, url-encoded
  std::string length = req.header("content-length");
  // A chunked body has no Content-Length, so Transfer-Encoding alone counts as a body. Requests
  // without one, such as a bare DELETE, need no content type.
  bool has_body = req.has_header("transfer-encoding") || (!length.empty() && length != "0");
  if (!has_body) return std::nullopt;
  std::string type = text::lower_ascii(req.header("content-type"));
  // Cuts off parameters: "application/json; charset=utf-8" becomes "application/json". The view
  // points into type, which has to outlive it.
  std::string_view essence = std::string_view(type).substr(0, type.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  if (essence == "application/json" || essence == "multipart/form-data") return std::nullopt;
  http::Response res;
  res.set_json(Json{{"detail", "请求体须为 JSON（Content-Type: application/json）"}}, 415);
  return res;
}

// A header the route has set itself is kept. X-Frame-Options is the exception: it is written
// together with the default policy, and a route that brings its own policy gets neither.
void apply_security_headers(const http::Request& req, http::Response& res) {
  if (!res.header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (req.path.rfind("/api/", 0) == 0 && !res.header("Cross-Origin-Resource-Policy")) {
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  }
  if (res.content_type.rfind("text/html", 0) == 0 && !res.header("Content-Security-Policy")) {
    res.set_header("Content-Security-Policy", APP_CSP);
    res.set_header("X-Frame-Options", "DENY");
  }
}

void apply_cache_headers(const http::Request& req, http::Response& res) {
  // HTML is tested first, so a page served under /assets/ is revalidated and does not get the
  // one-year immutable lifetime.
  if (res.content_type.rfind("text/html", 0) == 0) {
    if (!res.header("Cache-Control")) res.set_header("Cache-Control", "no-cache");  // no-store stays
  } else if (req.path.rfind("/assets/", 0) == 0) {
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  }
}

}  // namespace velmo::app
