#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_guard.hpp"

using namespace velmo;

namespace {

std::optional<std::string> refusal(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                                   int port = 8720) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.headers = std::move(headers);
  auto res = app::local_source_guard(req, port);
  if (!res) return std::nullopt;
  EXPECT_EQ(res->status, 403);
  return Json::parse(res->body)["detail"].get<std::string>();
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
      {"http://localhost", nullptr},
      {"http://127.0.0.1:8720", nullptr},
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
}

TEST(LocalGuard, PublicProxyHeadersAndExternalExemption) {
  const std::string cf = "拒绝经公网代理的管理面请求（检测到 Cloudflare 边缘特征）";
  EXPECT_EQ(refusal("/api/health", {{"host", "localhost"}, {"cf-ray", "x"}}), cf);
  // Names arrive lower-cased from the server; the guard compares in lower case.
  EXPECT_EQ(refusal("/", {{"host", "localhost"}, {"cf-connecting-ip", "1.2.3.4"}}), cf);
  // The external API checks its own keys: no Host, a cf- header, any Origin pass here.
  EXPECT_FALSE(refusal("/api/ext/v1/emails", {{"cf-ray", "x"}, {"origin", "https://evil.example"}}));
  EXPECT_FALSE(refusal("/api/ext/v1/health", {}));
}
