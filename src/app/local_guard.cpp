// Local-source guard.
#include "app/local_guard.hpp"

#include <nlohmann/json.hpp>

#include "http/error_mapping.hpp"
#include "util/text.hpp"

namespace velmo::app {
namespace {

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
  if (sep == std::string_view::npos) return o;  // no scheme, no host: a parseable non-URL
  o.scheme = text::lower_ascii(value.substr(0, sep));
  std::string_view rest = value.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, end);
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  std::string_view port_text;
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

std::optional<http::Response> local_source_guard(const http::Request& req, int server_port) {
  if (req.is_external()) return std::nullopt;

  for (const auto& [name, value] : req.headers) {
    if (name.rfind("cf-", 0) == 0) {
      return _refuse(req, "拒绝经公网代理的管理面请求（检测到 Cloudflare 边缘特征）");
    }
  }

  std::string host_header = req.header("host");
  std::string host = host_header;
  std::string port;
  if (auto colon = host_header.rfind(':'); colon != std::string::npos) {
    host = host_header.substr(0, colon);
    port = host_header.substr(colon + 1);
    if (host.empty() || host.find(':') != std::string::npos) {
      host = host_header;
      port.clear();
    }
  }
  if (!is_local_host_name(host) || (!port.empty() && server_port > 0 && port != std::to_string(server_port))) {
    return _refuse(req, "拒绝非本机 Host 的请求");
  }

  std::string origin = req.header("origin");
  if (!origin.empty()) {
    auto parsed = _parse_origin(origin);
    if (!parsed) return _refuse(req, "拒绝无法解析的 Origin");
    if ((parsed->scheme != "http" && parsed->scheme != "https") || !is_local_host_name(parsed->host) ||
        (parsed->port && server_port > 0 && *parsed->port != server_port)) {
      return _refuse(req, "拒绝跨源请求");
    }
  }
  return std::nullopt;
}

void apply_cache_headers(const http::Request& req, http::Response& res) {
  if (res.content_type.rfind("text/html", 0) == 0) {
    res.set_header("Cache-Control", "no-cache");
  } else if (req.path.rfind("/assets/", 0) == 0) {
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  }
}

}  // namespace velmo::app
