// The loopback mail servers of scripts/testenv.sh, as tests reach them.
//
// scripts/test.sh starts them and exports VELMO_TESTENV_DIR (state directory:
// certificates, users file, SMTP sink output) and VELMO_TESTENV_PORT_BASE.
// Tests derive from MailServerTest: it FAILS when the servers cannot be reached,
// unless VELMO_TESTENV=off, which skips instead. It also points SSL_CERT_FILE at
// the system bundle plus the test CA, as a user would add a CA.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_config.hpp"
#include "mail/proxy.hpp"
#include "mail/smtp.hpp"

namespace velmo::test {

enum class ProxyKind { none, socks5, socks5_auth, socks4, http, http_auth };
std::string proxy_kind_name(ProxyKind kind);

struct SinkRecord {
  std::string message;  // the DATA bytes
  std::string meta;     // the envelope JSON: mail_from, rcpt_tos, auth_user, port, tls
};

class TestEnv {
 public:
  TestEnv(std::filesystem::path dir, int base) : dir_(std::move(dir)), base_(base) {}

  const std::filesystem::path& dir() const { return dir_; }
  int imaps_port() const { return base_ + 993; }
  int imap_starttls_port() const { return base_ + 143; }
  int smtps_port() const { return base_ + 465; }
  int submission_port() const { return base_ + 587; }
  std::filesystem::path ca_file() const { return dir_ / "certs" / "ca.crt"; }
  std::filesystem::path cert_chain() const { return dir_ / "certs" / "server-chain.crt"; }
  std::filesystem::path cert_key() const { return dir_ / "certs" / "server.key"; }

  // The proxy of that kind (nothing for `none`).
  std::optional<mail::ProxySettings> proxy(ProxyKind kind) const;
  // A new user name: its mailbox is empty, its password "pw-" + name.
  std::string new_user(const std::string& hint) const;
  // Connection parameters for a user at `host` (localhost, or 127.0.0.2 which
  // is not treated as local and so goes through proxies). SMTP is on port 465,
  // which means implicit TLS; smtp_options() dials the sink's real port for it.
  mail::MailConfig config(const std::string& user, const std::string& host = "localhost") const;
  // Sending options for `cfg` through the proxy of that kind.
  mail::SmtpOptions smtp_options(const mail::MailConfig& cfg, ProxyKind kind = ProxyKind::none) const;

  // Waits for the SMTP sink to record a message containing `marker`.
  std::optional<SinkRecord> sink_find(const std::string& marker,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_;
  int base_;
};

// The running environment, or nothing (with the reason in `why`).
std::optional<TestEnv> find_testenv(std::string& why);

class MailServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const TestEnv& env() const { return *env_; }

 private:
  std::optional<TestEnv> env_;
};

// A unique token for subjects and folder names.
std::string unique_token();

}  // namespace velmo::test
