// Sending with libcurl's SMTP client: implicit TLS on 465, STARTTLS required
// elsewhere, SASL with the password or XOAUTH2 (initial response on the AUTH
// line), the message streamed from memory around its Bcc header.
#include "mail/smtp.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "mail/tls.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Certificate check for a pinned loopback server: the leaf must be exactly the
// pinned certificate; the chain and the names do not matter then. The pin
// travels as the SSL_CTX's application data.
int _pinned_verify(int /*preverify*/, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const auto* pin = ssl ? static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (!pin || !cert) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return 0;
  return format_fingerprint(std::string_view(reinterpret_cast<const char*>(md), len)) == *pin ? 1 : 0;
}

CURLcode _pin_ctx(CURL*, void* ssl_ctx, void* pin) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_app_data(ctx, pin);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, _pinned_verify);
  return CURLE_OK;
}

// The message given to the server: its bytes before the Bcc header, then
// those after it.
struct Upload {
  std::string_view head, tail;
  size_t pos = 0;
};

size_t _read(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t done = 0;
  const size_t want = size * n;
  while (done < want) {
    const std::string_view from = up->pos < up->head.size() ? up->head.substr(up->pos)
                                                            : up->tail.substr(up->pos - up->head.size());
    if (from.empty()) break;
    const size_t len = std::min(want - done, from.size());
    std::memcpy(buf + done, from.data(), len);
    up->pos += len;
    done += len;
  }
  return done;
}

// The name given in EHLO: this computer's host name when it is a plain DNS
// name, else "localhost".
std::string _ehlo_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name = buf;
  if (name.empty()) return "localhost";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return "localhost";
  }
  return name;
}

std::string _url_host(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host;
}

SmtpError::Kind _kind(CURLcode rc, const std::string& detail) {
  switch (rc) {
    case CURLE_LOGIN_DENIED: return SmtpError::Kind::auth;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
      return SmtpError::Kind::connection;
    case CURLE_SEND_ERROR:
      // libcurl also reports a refused MAIL, RCPT or DATA this way.
      if (detail.starts_with("MAIL failed") || detail.starts_with("RCPT failed") || detail.starts_with("DATA failed")) {
        return SmtpError::Kind::rejected;
      }
      return SmtpError::Kind::connection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return SmtpError::Kind::tls;
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
      return SmtpError::Kind::rejected;
    default: return SmtpError::Kind::other;
  }
}

}  // namespace

SentMessage send_email(const MailConfig& cfg, const OutgoingMail& mail, const SmtpOptions& options) {
  SentMessage message = build_message(cfg.email, mail);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw SmtpError(SmtpError::Kind::other, CURLE_FAILED_INIT, "curl init failed");
  CURL* h = curl.get();
  bool implicit_tls = cfg.smtp_port == 465;
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + _url_host(cfg.smtp_server) + ":" +
                    std::to_string(cfg.smtp_port) + "/" + _ehlo_name();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!implicit_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  std::string ca = httpclient::ca_file();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  std::optional<std::string> pin;
  if (cfg.tls_pin_sha256 && pinnable_host(cfg.smtp_server)) pin = normalize_fingerprint(*cfg.tls_pin_sha256);
  if (pin) {
    // Exactly the certificate the user trusted (mail/tls.hpp); checked in
    // the handshake, before anything is sent.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, _pin_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*pin);
  }

  // A silent peer fails the send after the time-out: connecting (greeting, EHLO,
  // STARTTLS, AUTH included) and then any stretch without progress.
  long seconds = std::max<long>(1, static_cast<long>((options.timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);

  std::optional<ProxySettings> proxy = options.proxy ? options.proxy() : resolve_proxy();
  const std::string& dial_host = options.connect_to ? options.connect_to->first : cfg.smtp_server;
  std::string proxy_url;
  if (proxy && !is_local_host(dial_host)) {
    proxy_url = curl_proxy_url(*proxy, dial_host);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    if (proxy->username) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
    if (proxy->password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    if (proxy->type == ProxyType::http) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never the proxy variables behind our back
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
  if (options.connect_to) {
    std::string entry = _url_host(cfg.smtp_server) + ":" + std::to_string(cfg.smtp_port) + ":" +
                        _url_host(options.connect_to->first) + ":" + std::to_string(options.connect_to->second);
    connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }

  curl_easy_setopt(h, CURLOPT_USERNAME, cfg.email.c_str());
  if (cfg.access_token && !cfg.access_token->empty()) {
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, cfg.access_token->c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
  }

  std::string from = "<" + cfg.email + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  for (const auto& r : message.envelope_recipients) list = curl_slist_append(list, ("<" + r + ">").c_str());
  rcpt.reset(list);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, list);

  const std::string_view raw = message.raw;
  Upload up{raw.substr(0, message.bcc_at), raw.substr(message.bcc_at + message.bcc_length)};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, _read);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(up.head.size() + up.tail.size()));

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // QUIT is sent when the handle closes the connection; its answer does not matter.
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw SmtpError(_kind(rc, detail), static_cast<int>(rc), text::to_valid_utf8(detail));
  }
  return message;
}

}  // namespace velmo::mail
