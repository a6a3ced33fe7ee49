// Managing mail accounts: adding one after a successful login test, the
// account record the front end shows, editing (permission, style, colour,
// password, servers) with each step saved as soon as it succeeds, the agent's
// grants, and deletion with all its data, secrets and files.
//
// Runs on request threads; logins block for up to the IMAP time-out. Refusals
// are ArgumentError with the user's message; an unknown account is
// mail::MailError("not_found", "账号不存在").
#pragma once
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "mail/account_forms.hpp"
#include "mail/imap/client.hpp"
#include "mail/smtp.hpp"
#include "util/json.hpp"

namespace velmo::mailbox {

// The account as answered by the API (fields in their fixed order); the
// password is never part of it.
Json account_record(const db::Row& row);
Json account_record(long long account_id);
// Every account, ordered by id.
Json list_accounts();

// The connection test of the account forms: the IMAP login, then (when a
// SMTP server is set) the SMTP connection, TLS and login that sending will
// use. `ok` only when both pass; the detail names SMTP when only it failed.
struct AccountCheck {
  bool ok = false;
  bool imap_ok = false;
  std::string detail;
  std::optional<std::string> certificate_sha256;
  std::optional<std::string> smtp_problem;  // what failed on the SMTP side
};
AccountCheck check_account(const mail::MailConfig& cfg, const mail::imap::ImapOptions& imap = {},
                           const mail::SmtpOptions& smtp = {});

// Tests the login, stores the account (status "never_synced", the next palette
// colour) and its password, starts the first sync; the new record.
// An SMTP check that fails does not stop it: the record then carries
// "smtp_warning" with the reason.
Json add_account(const mail::AccountInput& input, const mail::imap::ImapOptions& imap = {},
                 const mail::SmtpOptions& smtp = {});

struct AccountPatch {
  std::optional<std::string> display_name;
  std::optional<std::string> password;
  std::optional<std::string> color;
  std::optional<std::string> imap_server;
  std::optional<long long> imap_port;
  std::optional<std::string> smtp_server;
  std::optional<long long> smtp_port;
  std::optional<std::string> imap_security;  // "auto", "ssl", "starttls"
  std::optional<std::string> smtp_security;
  std::optional<std::string> smtp_username;
  std::optional<std::string> ai_permission;
  std::optional<std::string> style_prompt;
};

// Applies the patch step by step (the sender name first: it needs no login);
// a refused step leaves the earlier ones
// saved. A new IMAP server or port drops the stored mail, sync positions and
// files of the old mailbox and starts a sync. The record as it now stands.
Json update_account(long long account_id, const AccountPatch& patch, const mail::imap::ImapOptions& imap = {});

struct AiGrants {
  bool read = true;
  bool draft = false;
  bool organize = false;
  bool send = false;
  bool remove = false;  // "delete"
  std::optional<bool> is_ai_mailbox;
};
// The grant names, in the order records list them.
inline constexpr const char* GRANT_NAMES[] = {"read", "draft", "organize", "send", "delete"};
// Stores the grants and returns them as stored (read, draft, organize, send,
// delete).
Json set_ai_grants(long long account_id, const AiGrants& grants);
// The grants a new account is stored with: reading, drafting and organising,
// neither sending nor deleting (what the older ai_permission default meant).
std::string new_account_grants();

// The account signed in through OAuth: an account with exactly this address
// becomes an OAuth account of the provider (servers from the provider, status
// "never_synced", its colour and mail kept); otherwise a new one is inserted
// with the next palette colour. Its id.
long long upsert_oauth_account(const std::string& email, const std::string& provider_key,
                               const std::string& provider_name, const mail::MailConfig& servers);

// Deletes the account with its mail, sync positions, folders, password and
// files, then the orphan clean-up runs.
void delete_account(long long account_id);

}  // namespace velmo::mailbox
