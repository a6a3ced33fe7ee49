/*
 * Finds the running loopback mail servers and turns their state directory and base port into
 * settings for tests. find_testenv() reads the environment, probes the IMAPS port and builds a
 * TestEnv, which MailServerTest::SetUp() stores before the test body runs. A test then takes a
 * name from new_user(), passes it to config() and smtp_options(), and looks for the sent message
 * with sink_find().
 */
#include "support/testenv.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "mail/socket.hpp"
#include "support/temp_dir.hpp"

namespace velmo::test {
namespace {

bool _port_open(int port) {
  try {
    // Only reachability matters: the returned socket is dropped at once, and a standard exception
    // counts as a closed port.
    mail::connect_tcp("127.0.0.1", port, std::chrono::milliseconds(2000));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string proxy_kind_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::none: return "direct";
    case ProxyKind::socks5: return "socks5";
    case ProxyKind::socks5_auth: return "socks5_auth";
    case ProxyKind::socks4: return "socks4";
    case ProxyKind::http: return "http";
    case ProxyKind::http_auth: return "http_auth";
  }
  return "?";
}

std::optional<mail::ProxySettings> TestEnv::proxy(ProxyKind kind) const {
  struct Row {
    ProxyKind kind;
    mail::ProxyType type;
    int port_offset;
    bool auth;
  } rows[] = {
      {ProxyKind::socks5, mail::ProxyType::socks5, 1080, false},
      {ProxyKind::socks4, mail::ProxyType::socks4, 1080, false},
      {ProxyKind::socks5_auth, mail::ProxyType::socks5, 1081, true},
      {ProxyKind::http, mail::ProxyType::http, 1082, false},
      {ProxyKind::http_auth, mail::ProxyType::http, 1083, true},
  };
  for (const auto& r : rows) {
    if (r.kind != kind) continue;
    mail::ProxySettings p;
    p.type = r.type;
    p.host = "127.0.0.1";
    p.port = base_ + r.port_offset;
    if (r.auth) {
      p.username = "velmoproxy";
      p.password = "proxy-pass";
    }
    return p;
  }
  return std::nullopt;
}

std::string TestEnv::new_user(const std::string& hint) const {
  // Dovecot lets any new name in with the password "pw-" + name (see the
  // test environment's configuration); its mailbox starts empty.
  return hint + "-" + unique_token() + "@velmo.test";
}

mail::MailConfig TestEnv::config(const std::string& user, const std::string& host) const {
  mail::MailConfig cfg;
  cfg.email = user;
  cfg.password = "pw-" + user;
  cfg.imap_server = host;
  cfg.imap_port = imaps_port();
  cfg.smtp_server = host;
  cfg.smtp_port = 465;
  return cfg;
}

mail::SmtpOptions TestEnv::smtp_options(const mail::MailConfig& cfg, ProxyKind kind) const {
  mail::SmtpOptions o;
  auto p = proxy(kind);
  // Captured by value, because the callable is returned and outlives the local p.
  o.proxy = [p] { return p; };
  // The configuration keeps port 465 while the connection goes to the shifted one, 10465 for base
  // 10000. With another smtp_port, connect_to is left unset.
  if (cfg.smtp_port == 465) o.connect_to = std::make_pair(cfg.smtp_server, smtps_port());
  return o;
}

std::optional<SinkRecord> TestEnv::sink_find(const std::string& marker, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto out = dir_ / "smtp" / "out";
  for (;;) {
    // If the output directory cannot be opened, for example because it does not exist yet, the
    // error code makes the loop empty and the search tries again.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out, ec)) {
      if (e.path().extension() != ".json") continue;
      // The envelope .json leads to the .eml of the same name; the marker is searched in the
      // message, not in the envelope.
      auto eml = e.path();
      eml.replace_extension(".eml");
      std::string message = read_text(eml);
      if (message.find(marker) != std::string::npos) return SinkRecord{message, read_text(e.path())};
    }
    // Checked after the scan, so even a zero time-out looks through the directory once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<TestEnv> find_testenv(std::string& why) {
  const char* dir = std::getenv("VELMO_TESTENV_DIR");
  if (!dir || !*dir) {
    why = "VELMO_TESTENV_DIR is not set: run the tests through scripts/test.sh, or start "
          "scripts/testenv.sh and export VELMO_TESTENV_DIR and VELMO_TESTENV_PORT_BASE";
    return std::nullopt;
  }
  int base = 10000;
  // The variable wins over the port_base file, and 10000 stays if neither has text. An empty
  // variable counts as unset.
  if (const char* b = std::getenv("VELMO_TESTENV_PORT_BASE"); b && *b) {
    base = std::atoi(b);
  } else if (auto text = read_text(std::filesystem::path(dir) / "port_base"); !text.empty()) {
    base = std::atoi(text.c_str());
  }
  TestEnv env(dir, base);
  if (!std::filesystem::exists(env.ca_file()) || !_port_open(env.imaps_port())) {
    why = "the test mail servers are not running (state " + std::string(dir) + ", IMAPS port " +
          std::to_string(env.imaps_port()) + "): start them with scripts/testenv.sh start";
    return std::nullopt;
  }
  return env;
}

void MailServerTest::SetUp() {
  const char* mode = std::getenv("VELMO_TESTENV");
  // Only the exact value "off" skips. GTEST_SKIP() and FAIL() both return from SetUp(), so the
  // lines below can rely on env_ being set.
  if (mode && std::string_view(mode) == "off") GTEST_SKIP() << "VELMO_TESTENV=off: mail server tests skipped";
  std::string why;
  env_ = find_testenv(why);
  if (!env_) FAIL() << why;
  std::string bundle = (env_->dir() / "certs" / "bundle.crt").string();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
}

std::string unique_token() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  char buf[48];
  // Process id, 16 bits of a random seed and a counter, all in hex: id 4660, seed 0xabcd and
  // counter 0 give "1234abcd0". The counter changes with each call; the id and seed make clashes
  // between processes unlikely.
  std::snprintf(buf, sizeof buf, "%x%x%x", static_cast<unsigned>(::getpid()), seed & 0xffff, counter++);
  return buf;
}

}  // namespace velmo::test
