// Connection parameters of one account, as IMAP and SMTP need them.
#pragma once
#include <optional>
#include <string>

namespace velmo::mail {

struct MailConfig {
  std::string email;      // the account address; also the IMAP and SMTP user name
  std::string password;   // password or authorisation code; empty for OAuth accounts
  std::string imap_server;
  int imap_port = 993;
  std::string smtp_server;  // empty: sending not configured
  int smtp_port = 465;
  std::optional<std::string> access_token;  // OAuth2: login with XOAUTH2 instead of the password
  // The SHA-256 fingerprint of the one certificate trusted for a loopback
  // server (a local bridge); ignored for other hosts (mail/tls.hpp).
  std::optional<std::string> tls_pin_sha256;
};

}  // namespace velmo::mail
