// Proxy URLs, the system proxy table and the loopback rule.
#include <gtest/gtest.h>

#include "http/error_mapping.hpp"
#include "mail/proxy.hpp"
#include "mail/proxy_system.hpp"
#include "support/scoped_env.hpp"
#include "util/error.hpp"

using namespace velmo;
using namespace velmo::mail;

namespace {

class TableReader final : public SystemProxyReader {
 public:
  explicit TableReader(ProxyTable t) : t_(std::move(t)) {}
  ProxyTable read() const override { return t_; }

 private:
  ProxyTable t_;
};

}  // namespace

TEST(ProxyUrl, ParsesSchemesPortsAndCredentials) {
  struct Case {
    const char* url;
    ProxyType type;
    const char* host;
    int port;
    const char* user;  // nullptr: none
    const char* pass;
  } cases[] = {
      {"socks5://10.0.0.1", ProxyType::socks5, "10.0.0.1", 1080, nullptr, nullptr},
      {"SOCKS5H://Proxy.Example:7891", ProxyType::socks5, "proxy.example", 7891, nullptr, nullptr},
      {"socks4://10.0.0.1:1081", ProxyType::socks4, "10.0.0.1", 1081, nullptr, nullptr},
      {"http://10.0.0.1", ProxyType::http, "10.0.0.1", 8080, nullptr, nullptr},
      {"  http://u:p%40ss@127.0.0.1:7890/  ", ProxyType::http, "127.0.0.1", 7890, "u", "p@ss"},
      {"socks5://user@h:1", ProxyType::socks5, "h", 1, "user", nullptr},
      {"socks5://:@h:0", ProxyType::socks5, "h", 1080, nullptr, nullptr},
      {"socks5://[::1]:9050", ProxyType::socks5, "::1", 9050, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy_url(c.url);
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->type, c.type) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->username, c.user ? std::optional<std::string>(c.user) : std::nullopt) << c.url;
    EXPECT_EQ(p->password, c.pass ? std::optional<std::string>(c.pass) : std::nullopt) << c.url;
  }
  EXPECT_FALSE(parse_proxy_url("   "));
}

TEST(ProxyUrl, RefusesWithUserMessages) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"socks5://:1080", "代理地址缺少主机名，形如 socks5://127.0.0.1:7890"},
      {"ftp://10.0.0.1:21", "代理协议不支持：ftp，需为 socks5:// socks4:// 或 http://"},
      {"https://10.0.0.1", "代理协议不支持：https，需为 socks5:// socks4:// 或 http://"},
      {"127.0.0.1:7890", "代理协议不支持：(空)，需为 socks5:// socks4:// 或 http://"},
      {"http://h:99999", "代理端口无效：99999"},
      {"http://h:x1", "代理端口无效：x1"},
  };
  for (const auto& c : cases) {
    try {
      parse_proxy_url(c.url);
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.url;
      EXPECT_EQ(http::error_status(e), 400);
    }
  }
}

TEST(ProxyUrl, LocalHostsAreNeverProxied) {
  for (const char* h : {"127.0.0.1", "localhost", "LOCALHOST", "::1", "[::1]", "0.0.0.0"}) {
    EXPECT_TRUE(is_local_host(h)) << h;
  }
  for (const char* h : {"127.0.0.2", "imap.example.com", "localhost.example", "::2"}) {
    EXPECT_FALSE(is_local_host(h)) << h;
  }
}

TEST(SystemProxy, PicksHttpsThenHttpThenSocks) {
  struct Case {
    ProxyTable table;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"http", "http://127.0.0.1:7890"}, {"https", "http://127.0.0.1:7890"}}, "http://127.0.0.1:7890"},
      {{{"http", "http://h:1"}, {"https", "http://h:2"}}, "http://h:2"},
      {{{"https", ""}, {"http", "http://h:1"}}, "http://h:1"},
      {{{"socks", "socks://127.0.0.1:7891"}}, "socks5://127.0.0.1:7891"},
      {{{"ftp", "http://h:1"}, {"no", "localhost"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_system_proxy(TableReader(c.table)), c.want);
}

TEST(SystemProxy, EnvironmentVariablesEitherCaseLowerWins) {
  test::ScopedEnv env;
  env.clear_proxies().set("HTTP_PROXY", "http://upper:1").set("http_proxy", "http://lower:2").set(
      "SOCKS_PROXY", "socks://s:3");
  ProxyTable t = EnvironmentProxyReader().read();
  EXPECT_EQ(t["http"], "http://lower:2");
  EXPECT_EQ(t["socks"], "socks://s:3");
  EXPECT_EQ(effective_proxy_url(), "http://lower:2");
  ASSERT_TRUE(resolve_proxy());
  EXPECT_EQ(resolve_proxy()->type, ProxyType::http);
  EXPECT_EQ(http_proxy_arg(), "http://lower:2");

  // A system proxy that does not parse means a direct connection, silently.
  env.set("https_proxy", "https://127.0.0.1:7890");
  EXPECT_EQ(detect_system_proxy(), "https://127.0.0.1:7890");
  EXPECT_FALSE(resolve_proxy());
  EXPECT_FALSE(http_proxy_arg());

  env.clear_proxies();
  EXPECT_FALSE(detect_system_proxy());
  EXPECT_FALSE(resolve_proxy());
}

TEST(SystemProxy, WindowsProxyServerValue) {
  EXPECT_EQ(parse_windows_proxy_server("127.0.0.1:7890"),
            (ProxyTable{{"http", "http://127.0.0.1:7890"}, {"https", "http://127.0.0.1:7890"}}));
  EXPECT_EQ(parse_windows_proxy_server("http=h:1;https=h:2;ftp=h:3"),
            (ProxyTable{{"http", "http://h:1"}, {"https", "http://h:2"}, {"ftp", "http://h:3"}}));
  // Windows' own SOCKS setting is SOCKS4 and also carries HTTP(S).
  EXPECT_EQ(parse_windows_proxy_server("socks=h:1080"),
            (ProxyTable{{"socks", "socks://h:1080"}, {"http", "socks4://h:1080"}, {"https", "socks4://h:1080"}}));
  EXPECT_EQ(detect_system_proxy(TableReader(parse_windows_proxy_server("socks=h:1080"))), "socks4://h:1080");
}

TEST(ProxyUrl, Redaction) {
  EXPECT_EQ(redact_proxy_url("http://u:p@h:1"), "http://u:***@h:1");
  EXPECT_EQ(redact_proxy_url("socks5://u:p:q@x@h"), "socks5://u:***@h");
  EXPECT_EQ(redact_proxy_url("socks5://user@h:1/a@b"), "socks5://user@h:1/a@b");
  EXPECT_EQ(redact_proxy_url("http://h:1"), "http://h:1");
}

TEST(ProxyUrl, CurlForm) {
  ProxySettings s5{ProxyType::socks5, "p", 1, std::nullopt, std::nullopt};
  ProxySettings s4{ProxyType::socks4, "p", 2, std::nullopt, std::nullopt};
  ProxySettings http{ProxyType::http, "::1", 3, std::nullopt, std::nullopt};
  EXPECT_EQ(curl_proxy_url(s5, "smtp.example.com"), "socks5h://p:1");
  EXPECT_EQ(curl_proxy_url(s4, "smtp.example.com"), "socks4a://p:2");
  EXPECT_EQ(curl_proxy_url(s4, "10.1.2.3"), "socks4://p:2");
  EXPECT_EQ(curl_proxy_url(http, "x"), "http://[::1]:3");
}
