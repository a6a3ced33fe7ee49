#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mail/presets.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"
#include "support/velmo_process.hpp"

using namespace velmo;
using namespace velmo::mail;

TEST(Presets, MatchByExactDomain) {
  struct Case {
    const char* email;
    const char* preset;  // nullptr: none
  } cases[] = {
      {"someone@QQ.com", "QQ 邮箱"},       {" x@163.COM ", "网易 163"},      {"a@mail.qq.com", nullptr},
      {"a@outlook.com", "Outlook / Hotmail"}, {"qq.com", "QQ 邮箱"},          {"a@", nullptr},
      {"a@example.org", nullptr},          {"a@b@icloud.com", "iCloud 邮箱"},
  };
  for (const auto& c : cases) {
    auto p = match_provider(c.email);
    if (!c.preset) {
      EXPECT_FALSE(p) << c.email;
    } else {
      ASSERT_TRUE(p) << c.email;
      EXPECT_EQ(p->name, c.preset);
    }
  }
  EXPECT_EQ(presets().size(), 20u);
  EXPECT_EQ(presets().back().imap_server, "127.0.0.1");
  EXPECT_EQ(presets()[8].smtp_port, 587);
}

namespace {

struct Listener {
  int fd = -1, port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

const char* DOC_GOOD = R"(<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="example.test">
  <incomingServer type="pop3"><hostname>pop.example.test</hostname><port>995</port><socketType>SSL</socketType></incomingServer>
  <incomingServer type="imap"><hostname> imap.example.test </hostname><port>abc</port><socketType>SSL</socketType></incomingServer>
  <outgoingServer type="smtp"><hostname>smtp.example.test</hostname><port>587</port><socketType>STARTTLS</socketType></outgoingServer>
</emailProvider></clientConfig>)";

const char* DOC_PLAIN_IMAP = R"(<clientConfig><emailProvider>
  <incomingServer type="imap"><hostname>imap.example.test</hostname><port>143</port><socketType>plain</socketType></incomingServer>
  <outgoingServer type="smtp"><hostname>smtp.example.test</hostname><port>465</port></outgoingServer>
</emailProvider></clientConfig>)";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::make_localhost_cert(dir_.path());
    ::setenv("SSL_CERT_FILE", cert_.cert.c_str(), 1);
    server_ = std::make_unique<httplib::SSLServer>(cert_.cert.c_str(), cert_.key.c_str());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/xml");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the server runs: wait for it, or TearDown could hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    net_.autoconfig_url = [this](const std::string& url) {
      return "https://localhost:" + std::to_string(port_) + "/" + url.substr(8);
    };
    net_.tcp_endpoint = [this](const std::string& host, int port) {
      ++tcp_attempts_;
      auto it = open_.find(host + ":" + std::to_string(port));
      return std::make_pair(std::string("127.0.0.1"), it == open_.end() ? closed_port_ : it->second);
    };
    net_.tcp_timeout = std::chrono::milliseconds(500);
    closed_port_ = test::free_port();
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    ::unsetenv("SSL_CERT_FILE");
  }
  test::TempDir dir_;
  test::TlsCert cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0, closed_port_ = 0;
  std::map<std::string, std::string> docs_;
  std::map<std::string, int> open_;
  std::atomic<int> requests_{0}, tcp_attempts_{0};
  ProbeNetwork net_;
};

}  // namespace

TEST_F(ProbeTest, AutoconfigFirstLocation) {
  docs_["/autoconfig.example.test/mail/config-v1.1.xml"] = DOC_GOOD;
  auto p = probe_server("me@Example.TEST", net_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "自动探测 · example.test");
  EXPECT_EQ(p->imap_server, "imap.example.test");
  EXPECT_EQ(p->imap_port, 993);  // "abc" is not a port
  EXPECT_EQ(p->smtp_server, "smtp.example.test");
  EXPECT_EQ(p->smtp_port, 587);
  EXPECT_EQ(p->note, "已自动探测服务器配置（来源：autoconfig），建议点「测试连接」确认后再保存");
  EXPECT_EQ(tcp_attempts_.load(), 0);
}

TEST_F(ProbeTest, PlainImapMovesOnToTheSecondLocation) {
  docs_["/autoconfig.example.test/mail/config-v1.1.xml"] = DOC_PLAIN_IMAP;
  docs_["/example.test/.well-known/autoconfig/mail/config-v1.1.xml"] = DOC_GOOD;
  auto p = probe_server("me@example.test", net_);
  ASSERT_TRUE(p);
  EXPECT_EQ(requests_.load(), 2);
  EXPECT_EQ(p->imap_server, "imap.example.test");
}

TEST_F(ProbeTest, TcpProbeAfterUselessDocuments) {
  docs_["/autoconfig.example.test/mail/config-v1.1.xml"] = DOC_PLAIN_IMAP;
  docs_["/example.test/.well-known/autoconfig/mail/config-v1.1.xml"] = "<not xml";
  Listener mail_imap, mail_smtp;
  open_["mail.example.test:993"] = mail_imap.port;
  open_["mail.example.test:465"] = mail_smtp.port;
  auto p = probe_server("me@example.test", net_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->imap_server, "mail.example.test");
  EXPECT_EQ(p->smtp_server, "mail.example.test");
  EXPECT_EQ(p->imap_port, 993);
  EXPECT_EQ(p->smtp_port, 465);
  EXPECT_EQ(p->note, "已自动探测服务器配置（来源：主机名试连），建议点「测试连接」确认后再保存");

  open_.erase("mail.example.test:465");  // IMAP answers, no SMTP candidate does
  EXPECT_FALSE(probe_server("me@example.test", net_));
}

TEST_F(ProbeTest, InternationalisedDomainsAreProbedInAscii) {
  docs_["/autoconfig.xn--fsqu00a.test/mail/config-v1.1.xml"] = DOC_GOOD;
  auto p = probe_server("me@例子.TEST", net_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "自动探测 · xn--fsqu00a.test");
  EXPECT_EQ(p->imap_server, "imap.example.test");

  Listener imap, smtp;
  open_["imap.xn--fsqu00a.xn--fiqs8s:993"] = imap.port;  // 例子.中国
  open_["smtp.xn--fsqu00a.xn--fiqs8s:465"] = smtp.port;
  p = probe_server("me@例子.中国", net_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->imap_server, "imap.xn--fsqu00a.xn--fiqs8s");
  EXPECT_EQ(p->smtp_server, "smtp.xn--fsqu00a.xn--fiqs8s");
}

TEST_F(ProbeTest, DomainsThatAreNoHostNamesCauseNoTraffic) {
  const std::string long_label(64, 'a');
  std::string long_name = "test";  // 4 labels of 62 and "test": 256 characters, over 253
  for (char c : {'a', 'b', 'c', 'd'}) long_name = std::string(62, c) + "." + long_name;
  const char* refused[] = {
      "me@localdomain",                    // one label
      "",                                  // nothing
      "me@127.0.0.1",                      // an IPv4 address
      "me@[127.0.0.1]",                    // an address literal
      "me@10.0.0.300",                     // numeric top-level label
      "me@example.test/path",              // would change the autoconfiguration URL
      "me@example.test:8443",              // a port
      "me@exa_mple.test",                  // outside host-name characters
      "me@例\xff.test",                    // not UTF-8: no IDNA form
      "me@-example.test",                  // hyphen at a label's edge
      "me@example-.test",
      "me@example..test",                  // empty label
      "me@.example.test",
      "me@example.test.",                  // trailing dot
  };
  std::vector<std::string> cases(std::begin(refused), std::end(refused));
  cases.push_back("me@" + long_label + ".test");
  cases.push_back("me@" + long_name);
  for (const auto& email : cases) {
    EXPECT_FALSE(probe_server(email, net_)) << email;
    EXPECT_EQ(requests_.load(), 0) << email;
    EXPECT_EQ(tcp_attempts_.load(), 0) << email;
  }

  // The longest label and a digit-led name still pass to the probe.
  const std::string accepted[] = {"me@" + std::string(63, 'a') + ".example.test", "me@163-mail.example.test"};
  for (const auto& email : accepted) {
    int before = requests_.load();
    EXPECT_FALSE(probe_server(email, net_)) << email;  // nothing published, nothing listening
    EXPECT_EQ(requests_.load(), before + 2) << email;
  }
}
