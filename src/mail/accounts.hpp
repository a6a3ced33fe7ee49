// Account handles: the one place where a stored account's connection
// parameters are put together (the row, the password from the secret store or
// an OAuth access token), the IMAP session opened from them, and the one SMTP
// sending path. Failures the user must act on are MailError with a code and a
// Chinese message; the HTTP edge answers them with the status of the code.
//
// Stateless; handles are plain values, each caller opens its own sessions.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "http/errors.hpp"
#include "mail/imap/client.hpp"
#include "mail/mail_config.hpp"
#include "mail/smtp.hpp"
#include "util/app_error.hpp"

namespace velmo::mail {

// Codes: "not_found" 404; "missing_credential", "oauth_error", "smtp_missing",
// "state", "no_recipient" 400; "send_failed", "server" and any other 502.
class MailError : public AppError {
 public:
  MailError(std::string code, const std::string& message) : AppError(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }
  int http_status() const override;

 private:
  std::string code_;
};

// The HTTP status of a MailError code.
int mail_error_status(std::string_view code);
// The HTTP error for a MailError: its status and its message, unchanged.
http::HttpError mail_error_to_http(const MailError& error);

struct AccountHandle {
  db::Row row;      // the complete accounts row
  MailConfig cfg;   // ready to connect
  long long id() const { return row.integer("id"); }
};

// Reads the account and its credentials. Throws MailError: "not_found",
// "missing_credential", "oauth_error".
AccountHandle load_account(long long account_id);

// Whether the account has what it needs to log in, without connecting.
bool has_credentials(long long account_id);

// connect_imap for the handle (logger "imap[{id}]").
std::unique_ptr<imap::ImapSession> open_imap(const AccountHandle& handle, imap::ImapOptions options = {});

// ";" and "," both separate, except inside a quoted display name or angle
// brackets; pieces are trimmed and blank pieces dropped.
std::vector<std::string> split_addresses(std::string_view raw);

// Sends through the account's SMTP server and files a copy in its Sent folder
// (best effort). Throws MailError("smtp_missing") without an SMTP server; SMTP
// and network errors pass unchanged.
SentMessage send_message(const AccountHandle& handle, const OutgoingMail& mail, const SmtpOptions& smtp = {},
                         const imap::ImapOptions& imap = {});

}  // namespace velmo::mail
