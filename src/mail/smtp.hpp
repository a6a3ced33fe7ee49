// Outgoing mail: the message built with GMime and sent with libcurl.
//
// The message: From, To, Cc, Bcc (only when there are any), Subject, Date (local
// time with its offset), Message-ID on the sender's domain, In-Reply-To and
// References for replies; a text/plain body, multipart/alternative with an HTML
// body, multipart/mixed with attachments (media type guessed from the file
// name). CRLF line ends, 7-bit transfer encodings chosen by GMime.
//
// Sending: port 465 speaks TLS from the first byte; any other port must offer
// STARTTLS before authentication (a server without it fails the send). The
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
  SmtpError(Kind kind, int curl_code, const std::string& what)
      : std::runtime_error(what), kind_(kind), curl_code_(curl_code) {}
  Kind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }

 private:
  Kind kind_;
  int curl_code_;
};

// Builds the message (nothing is sent). Throws ArgumentError("收件人不能为空")
// for an empty `to`, std::runtime_error when an attachment cannot be read.
SentMessage build_message(const std::string& from_address, const OutgoingMail& mail,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Builds and sends. Throws SmtpError (and what build_message throws).
SentMessage send_email(const MailConfig& cfg, const OutgoingMail& mail, const SmtpOptions& options = {});

}  // namespace velmo::mail
