// Connection parameters of one account, as IMAP and SMTP need them.
#pragma once
#include <optional>
#include <string>

namespace velmo::mail {

// How a connection is protected: TLS from the first byte, a plain connection
// upgraded with STARTTLS before the login, or found out when connecting
// (mail/security.hpp).
enum class Security { automatic, ssl, starttls };

struct MailConfig {
  std::string email;      // the account address; also the IMAP user name
  std::string password;   // password or authorisation code; empty for OAuth accounts
  std::string imap_server;
  int imap_port = 993;
  std::string smtp_server;  // empty: sending not configured
  int smtp_port = 465;
  Security imap_security = Security::automatic;
  Security smtp_security = Security::automatic;
  std::string smtp_username;  // empty: the account address
  std::optional<std::string> access_token;  // OAuth2: login with XOAUTH2 instead of the password
  // The SHA-256 fingerprint of the one certificate trusted for a loopback
  // server (a local bridge); ignored for other hosts (mail/tls.hpp).
  std::optional<std::string> tls_pin_sha256;
};

}  // namespace velmo::mail
