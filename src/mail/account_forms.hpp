// What the account forms send before anything is stored: the address check,
// and the connection parameters resolved from what the user typed and the
// provider presets. Also the account vocabulary shared with other modules:
// the colour palette and the agent's permission bits.
//
// Stateless; any thread. Refusals are ArgumentError with the user's message.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mail/mail_config.hpp"

namespace velmo::mail {

// A new account takes the colour at (number of accounts) modulo 12.
inline constexpr std::array<const char*, 12> COLOR_PALETTE = {
    "#6366f1", "#0ea5e9", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6",
    "#ec4899", "#14b8a6", "#3b82f6", "#f97316", "#84cc16", "#d946ef"};

// The agent's permission bits on an account, in their stored order.
inline constexpr std::array<const char*, 5> GRANT_KEYS = {"read", "draft", "organize", "send", "delete"};

// Exactly one "@"; before it at least one character, none of them blank; after
// it no blank, and a "." that is neither the first nor the last character.
bool is_valid_email(std::string_view email);

bool in_palette(std::string_view color);

// The account form as typed. Empty servers and ports of 0 mean "not given".
struct AccountInput {
  std::string email;
  std::string password;
  std::optional<std::string> imap_server;
  std::optional<long long> imap_port;
  std::optional<std::string> smtp_server;
  std::optional<long long> smtp_port;
  // The fingerprint of the certificate the user chose to trust (loopback servers only).
  std::optional<std::string> tls_pin_sha256;
  // The sender name shown in From; empty: the address alone.
  std::optional<std::string> display_name;
  // "auto" (also when not given), "ssl" or "starttls".
  std::optional<std::string> imap_security;
  std::optional<std::string> smtp_security;
  // The SMTP login name when it is not the address.
  std::optional<std::string> smtp_username;
};

// A security choice as typed: nothing or "auto", "ssl", "starttls"; anything
// else is refused ("加密方式需为 auto、ssl 或 starttls").
Security parse_security_input(const std::optional<std::string>& given);

// A sender name as stored: control characters (line ends included) become
// spaces, white space is trimmed, at most DISPLAY_NAME_MAX characters.
inline constexpr size_t DISPLAY_NAME_MAX = 100;
std::string clean_display_name(std::string_view name);

struct ResolvedAccount {
  MailConfig cfg;                        // with the typed password
  std::optional<std::string> provider;   // the preset's name
};

// The address trimmed and checked ("邮箱地址格式不正确"), then the servers and
// ports: the input's, else the preset's (an unknown domain without an IMAP
// server: "无法识别服务商，请手动填写 IMAP 服务器。" followed by MANUAL_NOTE),
// else by the security chosen: 143 for IMAP and 587 for SMTP with STARTTLS,
// 993 and 465 otherwise; SMTP may stay empty. A certificate pin must be a SHA-256
// fingerprint and is accepted for a loopback IMAP server only.
ResolvedAccount resolve_account_input(const AccountInput& input);

}  // namespace velmo::mail
