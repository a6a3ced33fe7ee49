// Outgoing mail: the message built with GMime and sent with libcurl.
//
// The message: From, To, Cc, Bcc (only when there are any), Subject, Date (local
// time with its offset), Message-ID on the sender's domain, In-Reply-To and
// References for replies; a text/plain body, multipart/alternative with an HTML
// body, multipart/mixed with attachments (media type guessed from the file
// name). CRLF line ends; the text parts in 7-bit transfer encodings chosen by
// GMime, every attachment in base64 so its decoded bytes are exactly the file's.
//
// Sending: TLS from the first byte or STARTTLS before authentication (a server
// without it fails the send), as the account chose or, left automatic, as
// mail/security.hpp finds out (465 is always implicit TLS). The login name is
// the account's SMTP user name when it has one, else its address. The
// certificate is checked against the system trust store (plus SSL_CERT_FILE)
// and the server name. The envelope sender is the account address, the
// recipients all addresses of To, Cc and Bcc; the copy sent carries no Bcc
// header. Waits are bounded by the time-out (no progress for that long fails).
// Connections go through the system proxy like IMAP, loopback servers direct.
//
// Stateless; safe from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail_config.hpp"
#include "mail/proxy.hpp"

namespace velmo::mail {

inline constexpr Millis SMTP_TIMEOUT{30000};

struct OutgoingMail {
  // The sender's name beside the address in From (RFC 2047 encoded when it
  // is not ASCII); empty: the bare address.
  std::string from_name;
  std::vector<std::string> to;   // non-empty
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;  // final, already sanitised HTML
  std::vector<std::string> attachment_paths;
  // The names the recipient sees, parallel to the paths; a missing or empty
  // entry: the file's own name.
  std::vector<std::string> attachment_names;
  std::optional<std::string> in_reply_to;  // Message-ID of the message answered
  // A draft for the Drafts folder: it may have no recipient yet.
  bool draft = false;
};

// The message as sent, for the caller and the Sent copy.
struct SentMessage {
  std::string raw;          // the whole message, Bcc header included, CRLF
  // Where the Bcc header sits in `raw` (length 0: none). The server is given
  // `raw` without it, read around it rather than copied: a message with a
  // large attachment is held once.
  size_t bcc_at = 0, bcc_length = 0;
  std::string wire() const;  // the bytes given to the server (no Bcc header), as a copy
  std::string message_id;   // with angle brackets
  std::vector<std::string> envelope_recipients;
};

struct SmtpOptions {
  Millis timeout = SMTP_TIMEOUT;
  // Where the proxy comes from; empty: the system proxy (resolve_proxy).
  std::function<std::optional<ProxySettings>()> proxy;
  // Dial this host and port instead; TLS still checks the configured name.
  std::optional<std::pair<std::string, int>> connect_to;
};

class SmtpError : public std::runtime_error {
 public:
  enum class Kind { connection, tls, auth, rejected, other };
  SmtpError(Kind kind, int curl_code, const std::string& what, std::string server_reply = {})
      : std::runtime_error(what), kind_(kind), curl_code_(curl_code), server_reply_(std::move(server_reply)) {}
  Kind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }
  // The server's own words: its last refusal (a 4xx or 5xx reply, code and
  // text), or empty when it refused nothing (a network or TLS failure).
  const std::string& server_reply() const { return server_reply_; }

 private:
  Kind kind_;
  int curl_code_;
  std::string server_reply_;
};

// A failure as the user reads it: what went wrong and what to check, in
// Chinese, and the server's own words (or the transport's) for the record.
struct SmtpFailureText {
  std::string message;
  std::string detail;
};
SmtpFailureText describe_smtp_failure(const SmtpError& error, const MailConfig& cfg);

// Builds the message (nothing is sent). Throws ArgumentError("收件人不能为空")
// for an empty `to` (unless a draft), std::runtime_error when an attachment cannot be read.
SentMessage build_message(const std::string& from_address, const OutgoingMail& mail,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Builds and sends. Throws SmtpError (and what build_message throws).
SentMessage send_email(const MailConfig& cfg, const OutgoingMail& mail, const SmtpOptions& options = {});

// Connects, secures and logs in as sending would, then hangs up without
// sending anything. Throws SmtpError.
void check_smtp_login(const MailConfig& cfg, const SmtpOptions& options = {});

}  // namespace velmo::mail
