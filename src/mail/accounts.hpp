// Account handles: the one place where a stored account's connection
// parameters are put together (the row, the password from the secret store or
// an OAuth access token), the IMAP session opened from them, and the one SMTP
// sending path. Failures the user must act on are MailError with a code and a
// Chinese message; the code decides the error's kind.
//
// Stateless; handles are plain values, each caller opens its own sessions.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "mail/imap/client.hpp"
#include "mail/mail_config.hpp"
#include "mail/smtp.hpp"
#include "util/error.hpp"

namespace velmo::mail {

// The kind of a MailError code: "not_found" not found; "missing_credential",
// "oauth_error", "smtp_missing" not configured; "state" conflict;
// "no_recipient" invalid input; "send_failed", "server" and any other code an
// upstream failure.
ErrorKind mail_error_kind(std::string_view code);

class MailError : public Error {
 public:
  MailError(std::string code, const std::string& message)
      : Error(mail_error_kind(code), message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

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

// ";" and "," both separate; blank pieces are dropped. Display names that
// contain commas are not supported.
std::vector<std::string> split_addresses(std::string_view raw);

// Sends through the account's SMTP server and files a copy in its Sent folder
// (best effort). Throws MailError("smtp_missing") without an SMTP server; SMTP
// and network errors pass unchanged.
SentMessage send_message(const AccountHandle& handle, const OutgoingMail& mail, const SmtpOptions& smtp = {},
                         const imap::ImapOptions& imap = {});

}  // namespace velmo::mail
