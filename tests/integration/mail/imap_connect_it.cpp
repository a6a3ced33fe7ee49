// Logging in, the connection test's messages, certificate checks, the COPY
// path without MOVE, and how proxies are chosen and refused.
#include <gtest/gtest.h>

#include "mail/imap/client.hpp"
#include "mail/imap/errors.hpp"
#include "mail/net_error.hpp"
#include "mail/tls.hpp"
#include "support/mail_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/testenv.hpp"

using namespace velmo;
using namespace velmo::mail;
using namespace velmo::mail::imap;
using velmo::test::ProxyKind;

namespace {

class ImapConnect : public test::MailServerTest {
 protected:
  ImapOptions via(std::optional<ProxySettings> proxy) const {
    ImapOptions o;
    o.proxy = [proxy] { return proxy; };
    o.timeout = std::chrono::seconds(20);
    return o;
  }
};

const std::string CANNOT_CONNECT_SUFFIX = "，请检查服务器地址、端口与网络";

}  // namespace

TEST_F(ImapConnect, ConnectionTestMessages) {
  std::string user = env().new_user("login");
  MailConfig good = env().config(user);
  ImapOptions direct = via(std::nullopt);

  MailConfig wrong_password = good;
  wrong_password.password = "nope";
  EXPECT_EQ(test_connection(wrong_password, direct),
            std::make_pair(false, std::string("登录被拒绝：请检查邮箱地址与密码（多数服务商要求使用授权码/应用密码，而非网页登录密码）")));

  MailConfig bad_token = good;
  bad_token.access_token = "ya29.not-a-token";
  EXPECT_EQ(test_connection(bad_token, direct).second,
            "OAuth 授权登录被拒绝：令牌可能已失效或被撤销，请到 设置-邮箱账号 重新授权");

  // Refused, a certificate for another name, a peer that does not speak TLS.
  MailConfig refused = good;
  refused.imap_port = env().imaps_port() + 7;  // nothing listens there
  MailConfig wrong_name = good;
  wrong_name.imap_server = "wrong.example";
  ImapOptions to_local = direct;
  to_local.connect_to = std::make_pair(std::string("127.0.0.1"), env().imaps_port());
  MailConfig plain_port = good;
  plain_port.imap_port = env().submission_port();
  EXPECT_EQ(test_connection(refused, direct).second,
            "无法连接服务器 localhost:" + std::to_string(refused.imap_port) + CANNOT_CONNECT_SUFFIX);
  EXPECT_EQ(test_connection(wrong_name, to_local).second,
            "无法连接服务器 wrong.example:" + std::to_string(good.imap_port) + CANNOT_CONNECT_SUFFIX);
  // A plain-text server there is now talked to in plain text (the port's
  // protection is detected), so what it says shows: it is no IMAP server.
  EXPECT_NE(test_connection(plain_port, direct).second.find("unexpected server line: 220 "), std::string::npos);
  EXPECT_THROW(connect_imap(wrong_name, to_local), TlsError);
}

TEST_F(ImapConnect, LoginErrorsAreDistinguishable) {
  MailConfig cfg = env().config(env().new_user("auth"));
  cfg.password = "wrong";
  EXPECT_THROW(connect_imap(cfg, via(std::nullopt)), ImapAuthError);
}

TEST_F(ImapConnect, Xoauth2) {
  MailConfig alice = env().config("alice");
  alice.password.clear();
  alice.access_token = "ya29.test-token-alice";
  auto session = connect_imap(alice, via(std::nullopt));
  EXPECT_FALSE(list_folders(*session).empty());
  alice.access_token = "ya29.revoked";
  EXPECT_THROW(connect_imap(alice, via(std::nullopt)), ImapAuthError);
}

TEST_F(ImapConnect, MoveWithoutTheMoveExtension) {
  MailConfig cfg = env().config(env().new_user("copy"));
  for (auto ignored : {std::set<std::string>{"MOVE"}, std::set<std::string>{"MOVE", "UIDPLUS"}}) {
    ImapOptions o = via(std::nullopt);
    o.ignore_capabilities = ignored;
    auto session = connect_imap(cfg, o);
    auto uids = test::append_messages(*session, "INBOX", {test::sample_message("keep"), test::sample_message("move")});
    // Another client's \Deleted mark must survive our expunge where UIDPLUS allows it.
    session->select("INBOX");
    session->run(cmd_uid_store(std::to_string(uids[0]), "+FLAGS.SILENT", "\\Deleted"));
    std::optional<long long> moved = move_email(*session, "INBOX", uids[1], "Archive");
    ASSERT_TRUE(moved);  // Dovecot answers COPY with COPYUID
    session->select("Archive");
    auto arrived = fetch_uids_parsed(*session, {*moved});
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].subject, "move");
    std::vector<long long> left = test::all_uids(*session, "INBOX");
    if (ignored.count("UIDPLUS")) {
      EXPECT_TRUE(left.empty());  // plain EXPUNGE removes every \Deleted message
    } else {
      EXPECT_EQ(left, std::vector<long long>{uids[0]});
      session->run(cmd_expunge());
    }
  }
}

TEST_F(ImapConnect, ProxyRefusalsAreConnectionErrors) {
  MailConfig cfg = env().config(env().new_user("proxy"), "127.0.0.2");
  auto without_credentials = [&](ProxyKind kind) {
    auto p = env().proxy(kind);
    p->username.reset();
    p->password.reset();
    return p;
  };
  auto wrong_password = [&](ProxyKind kind) {
    auto p = env().proxy(kind);
    p->password = "wrong";
    return p;
  };
  struct Case {
    std::optional<ProxySettings> proxy;
    const char* error;
  } cases[] = {
      {without_credentials(ProxyKind::socks5_auth), "SOCKS5 proxy: no acceptable authentication method"},
      {wrong_password(ProxyKind::socks5_auth), "SOCKS5 proxy rejected the user name or password"},
      {without_credentials(ProxyKind::http_auth), "HTTP proxy requires authentication (407)"},
  };
  for (const auto& c : cases) {
    try {
      connect_imap(cfg, via(c.proxy));
      ADD_FAILURE() << c.error;
    } catch (const ProxyError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(test_connection(cfg, via(c.proxy)).second,
              "无法连接服务器 127.0.0.2:" + std::to_string(cfg.imap_port) + CANNOT_CONNECT_SUFFIX);
  }
  auto p = wrong_password(ProxyKind::http_auth);
  EXPECT_THROW(connect_imap(cfg, via(p)), ProxyError);
}

TEST_F(ImapConnect, TheSystemProxyIsReadForEveryConnection) {
  test::ScopedEnv vars;
  vars.clear_proxies();
  std::string user = env().new_user("sysproxy");
  MailConfig remote = env().config(user, "127.0.0.2");
  MailConfig local = env().config(user, "127.0.0.1");
  ImapOptions system;  // no override: resolve_proxy() each time
  system.timeout = std::chrono::seconds(20);
  auto socks = env().proxy(ProxyKind::socks5);
  const std::string dead = "socks5://127.0.0.1:" + std::to_string(env().imaps_port() + 9);

  vars.set("https_proxy", dead);
  EXPECT_THROW(connect_imap(remote, system), NetworkError);  // the proxy is used...
  EXPECT_EQ(test_connection(local, system).second, "IMAP 登录成功");  // ...but never for loopback
  vars.set("https_proxy", "socks://127.0.0.1:" + std::to_string(socks->port));
  EXPECT_TRUE(test_connection(remote, system).first);
  vars.set("https_proxy", "https://127.0.0.1:1");  // unusable: direct, silently
  EXPECT_TRUE(test_connection(remote, system).first);
}

TEST_F(ImapConnect, ProxiesResolveNamesThemselves) {
  // The name goes to the proxy as a name (SOCKS5 address type 3, CONNECT
  // host:port); dante resolves it. SOCKS4 can carry names only as SOCKS4a,
  // which dante does not speak, so it refuses.
  for (ProxyKind kind : {ProxyKind::socks5, ProxyKind::socks5_auth, ProxyKind::http, ProxyKind::http_auth}) {
    Socket s = open_tunnel(*env().proxy(kind), "localhost", env().imaps_port(), Millis(20000));
    TlsStream tls(std::move(s), "localhost", Millis(20000));
    char buf[256];
    size_t n = tls.read_some(buf, sizeof buf);
    EXPECT_TRUE(std::string(buf, n).starts_with("* OK")) << test::proxy_kind_name(kind);
  }
  EXPECT_THROW(open_tunnel(*env().proxy(ProxyKind::socks4), "localhost", env().imaps_port(), Millis(20000)),
               ProxyError);
}
