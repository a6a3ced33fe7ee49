#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_guard.hpp"
#include "security/access_token.hpp"

using namespace velmo;

namespace {

std::optional<std::string> refusal(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                                   int port = 8720, const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  auto res = app::local_source_guard(req, port);
  if (!res) return std::nullopt;
  EXPECT_EQ(res->status, 403);
  Json body = Json::parse(res->body);
  // The external API answers in its own envelope.
  return body.contains("detail") ? body["detail"].get<std::string>() : body["error"]["message"].get<std::string>();
}

}  // namespace

TEST(LocalGuard, HostHeader) {
  const std::string bad = "拒绝非本机 Host 的请求";
  struct Case {
    const char* host;  // nullptr: no Host header
    bool passes;
  } cases[] = {
      {"localhost:8720", true}, {"127.0.0.1:8720", true}, {"localhost", true},        {"[::1]", true},
      {"LOCALHOST:8720", true}, {"localhost:9999", false}, {"evil.example:8720", false}, {"127.0.0.2", false},
      {"", false},              {nullptr, false},          {"localhost.evil.com", false}, {"[::1]:8720", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("host", c.host);
    auto r = refusal("/api/health", headers);
    if (c.passes) {
      EXPECT_FALSE(r) << (c.host ? c.host : "(none)");
    } else {
      EXPECT_EQ(r, bad) << (c.host ? c.host : "(none)");
    }
  }
  // Unknown server port: any port passes the port comparison.
  EXPECT_FALSE(refusal("/api/health", {{"host", "localhost:1"}}, -1));
}

TEST(LocalGuard, OriginHeader) {
  struct Case {
    const char* origin;
    const char* detail;  // nullptr: passes
  } cases[] = {
      {"http://localhost:8720", nullptr},
      {"http://127.0.0.1:8720", nullptr},
      // No port: the scheme's default, so a page served on port 80 or 443 of
      // this machine is another origin.
      {"http://localhost", "拒绝跨源请求"},
      {"http://127.0.0.1", "拒绝跨源请求"},
      {"https://127.0.0.1", "拒绝跨源请求"},
      {"https://[::1]:8720", nullptr},
      {"null", "拒绝跨源请求"},
      {"http://127.0.0.1:8721", "拒绝跨源请求"},
      {"https://evil.example", "拒绝跨源请求"},
      {"file://localhost", "拒绝跨源请求"},
      {"http://localhost:abc", "拒绝无法解析的 Origin"},
      {"http://[::1", "拒绝无法解析的 Origin"},
      {"http://localhost:99999", "拒绝无法解析的 Origin"},
  };
  for (const auto& c : cases) {
    auto r = refusal("/api/settings", {{"host", "127.0.0.1:8720"}, {"origin", c.origin}});
    if (!c.detail) {
      EXPECT_FALSE(r) << c.origin;
    } else {
      EXPECT_EQ(r, c.detail) << c.origin;
    }
  }
  // The same port-less origins are this service when it does run on the default port.
  EXPECT_FALSE(refusal("/api/settings", {{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1"}}, 80));
  EXPECT_FALSE(refusal("/api/settings", {{"host", "127.0.0.1"}, {"origin", "https://localhost"}}, 443));
  // The launcher's page is a local file: its form posts the ticket with the
  // opaque origin, which opens the launch route and nothing else.
  const std::vector<std::pair<std::string, std::string>> from_file = {{"host", "127.0.0.1:8720"}, {"origin", "null"}};
  EXPECT_FALSE(refusal("/api/launch", from_file, 8720, "POST"));
  EXPECT_EQ(refusal("/api/access-token/rotate", from_file, 8720, "POST"), "拒绝跨源请求");
  EXPECT_EQ(refusal("/api/launch", {{"host", "127.0.0.1:8720"}, {"origin", "http://evil.example"}}, 8720, "POST"),
            "拒绝跨源请求");
}

TEST(LocalGuard, PublicProxyHeadersAndExternalExemption) {
  const std::string cf = "拒绝经公网代理的管理面请求（检测到 Cloudflare 边缘特征）";
  EXPECT_EQ(refusal("/api/health", {{"host", "localhost"}, {"cf-ray", "x"}}), cf);
  // Names arrive lower-cased from the server; the guard compares in lower case.
  EXPECT_EQ(refusal("/", {{"host", "localhost"}, {"cf-connecting-ip", "1.2.3.4"}}), cf);
  // The external API checks its own keys: a cf- header and any Origin pass here,
  // but a foreign Host (DNS rebinding) does not.
  EXPECT_FALSE(refusal("/api/ext/v1/emails", {{"host", "127.0.0.1:8720"}, {"cf-ray", "x"}, {"origin", "https://evil.example"}}));
  EXPECT_FALSE(refusal("/api/ext/v1/health", {{"host", "localhost"}}));
  EXPECT_EQ(refusal("/api/ext/v1/emails", {{"host", "rebound.evil.example:8720"}}), "拒绝非本机 Host 的请求");
  EXPECT_EQ(refusal("/api/ext/v1/health", {}), "拒绝非本机 Host 的请求");
}

TEST(LocalGuard, AccessCredentials) {
  const std::string token(64, 'a');
  const std::string session = security::make_session_secret(token);
  const std::string download = "/api/attachments/3/download";
  const std::string signed_query = security::sign_path(token, download);
  auto check = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req;
    req.method = std::move(method);
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      for (size_t pos = 0; pos <= query.size();) {
        size_t end = std::min(query.find('&', pos), query.size());
        std::string pair = query.substr(pos, end - pos);
        auto eq = pair.find('=');
        req.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        pos = end + 1;
      }
    }
    req.headers = std::move(headers);
    auto res = app::access_check(req, token);
    return res ? res->status : 0;
  };
  struct Case {
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: admitted
  } cases[] = {
      {"GET", "/api/health", {}, 401},
      // Scripts: the token from the file, as a cookie or a header.
      {"GET", "/api/health", {{"cookie", "velmo_token=" + token}}, 0},
      {"POST", "/api/quit", {{"cookie", "theme=dark; velmo_token_8720=" + token + "; x=1"}}, 0},
      {"GET", "/api/health", {{"x-velmo-token", token}}, 0},
      {"GET", "/api/health", {{"cookie", "velmo_token=" + std::string(64, 'b')}}, 401},
      {"GET", "/api/health", {{"cookie", "velmo_token=" + token.substr(1)}}, 401},
      {"GET", "/api/health", {{"cookie", "other=" + token}}, 401},  // the value under a foreign name
      {"GET", "/api/health", {{"x-velmo-token", token.substr(1)}}, 401},
      // The page: its session secret, as a header only.
      {"POST", "/api/quit", {{"x-velmo-session", session}}, 0},
      {"GET", "/api/health", {{"x-velmo-session", security::make_session_secret(std::string(64, 'b'))}}, 401},
      {"GET", "/api/health", {{"cookie", "velmo_token=" + session}}, 401},
      {"GET", "/api/health", {{"x-velmo-token", session}}, 401},
      // Signed addresses: GET of their own path only.
      {"GET", download + "?" + signed_query, {}, 0},
      {"GET", download + "?inline=1&" + signed_query, {}, 0},
      {"HEAD", download + "?" + signed_query, {}, 0},
      {"DELETE", download + "?" + signed_query, {}, 401},
      {"GET", "/api/attachments/4/download?" + signed_query, {}, 401},
      {"GET", "/api/accounts?" + signed_query, {}, 401},
      {"GET", download + "?" + security::sign_path(token, download, std::chrono::seconds(-1)), {}, 401},
      // The front end's files hold nothing of the user's; a navigation sends no header.
      {"GET", "/", {}, 0},
      {"GET", "/settings/accounts", {}, 0},
      {"POST", "/", {}, 401},
      {"POST", "/api/launch", {}, 0},   // trades a ticket for a session
      {"GET", "/api/launch", {}, 0},    // says that a ticket in an address is no way in
      {"GET", "/api/instance", {}, 0},  // answers the single-instance challenge
      {"GET", "/api/ext/v1/emails", {}, 0},  // its own keys
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.method, c.target, c.headers), c.status) << c.method << " " << c.target;

  // Browsers get a page, API callers JSON; both say how to get in.
  http::Request page;
  page.method = "POST";
  page.path = "/";
  auto res = app::access_check(page, token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->content_type.rfind("text/html", 0), 0u);
  EXPECT_NE(res->body.find("velmo"), std::string::npos);
  page.path = "/api/accounts";
  res = app::access_check(page, token);
  ASSERT_TRUE(res);
  EXPECT_NE(Json::parse(res->body)["detail"].get<std::string>().find("access-token"), std::string::npos);
}

TEST(LocalGuard, BodiesMustBeJson) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"POST", {{"content-length", "2"}, {"content-type", "application/json"}}, false},
      {"PATCH", {{"content-length", "2"}, {"content-type", "Application/JSON; charset=utf-8"}}, false},
      {"POST", {{"content-length", "9"}, {"content-type", "multipart/form-data; boundary=x"}}, false},
      {"POST", {{"content-length", "2"}, {"content-type", "text/plain"}}, true},
      {"POST", {{"content-length", "2"}, {"content-type", "application/x-www-form-urlencoded"}}, true},
      {"PUT", {{"content-length", "2"}}, true},
      {"DELETE", {{"transfer-encoding", "chunked"}, {"content-type", "text/plain"}}, true},
      {"POST", {{"transfer-encoding", "chunked"}, {"content-type", "application/json"}}, false},
      // No body: no type needed (scripts send these).
      {"POST", {}, false},
      {"POST", {{"content-length", "0"}, {"content-type", "text/plain"}}, false},
      {"GET", {{"content-length", "2"}, {"content-type", "text/plain"}}, false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = "/api/settings";
    req.headers = c.headers;
    auto res = app::content_type_check(req);
    EXPECT_EQ(res.has_value(), c.refused) << c.method << " " << (c.headers.empty() ? "" : c.headers.back().second);
    if (res) EXPECT_EQ(res->status, 415);
  }
  // The launch page's form is the one url-encoded body taken.
  http::Request launch;
  launch.method = "POST";
  launch.path = "/api/launch";
  launch.headers = {{"content-length", "20"}, {"content-type", "application/x-www-form-urlencoded"}};
  EXPECT_FALSE(app::content_type_check(launch));
}
