// Sending with libcurl's SMTP client: implicit TLS on 465, STARTTLS required
// elsewhere, SASL with the password or XOAUTH2 (initial response on the AUTH
// line), the message streamed from memory around its Bcc header.
#include "mail/smtp.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "mail/security.hpp"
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

// Keeps the server's last refusal (a reply line of class 4 or 5) from the
// protocol trace. Secrets never pass here: only the server's lines are read.
int _note_reply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN || size < 3) return 0;
  std::string_view line(data, size);
  if (line[0] != '4' && line[0] != '5') return 0;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  *static_cast<std::string*>(user) = std::string(line.substr(0, 500));
  return 0;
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

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What one SMTP connection attempt needs to stay alive until it is performed.
struct Attempt {
  CurlPtr curl{nullptr, curl_easy_cleanup};
  std::string url, ca, proxy_url, from;
  std::optional<std::string> pin;
  std::string refusal;  // the server's last 4xx or 5xx reply
  SlistPtr connect_to{nullptr, curl_slist_free_all};
  SlistPtr rcpt{nullptr, curl_slist_free_all};
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Sets up connection, TLS, proxy and login for one attempt in `mode`
// (implicit TLS or STARTTLS, never automatic).
void _connection(Attempt& a, const MailConfig& cfg, const SmtpOptions& options, Security mode) {
  a.curl.reset(curl_easy_init());
  if (!a.curl) throw SmtpError(SmtpError::Kind::other, CURLE_FAILED_INIT, "curl init failed");
  CURL* h = a.curl.get();
  const bool implicit_tls = mode == Security::ssl;
  a.url = std::string(implicit_tls ? "smtps://" : "smtp://") + _url_host(cfg.smtp_server) + ":" +
          std::to_string(cfg.smtp_port) + "/" + _ehlo_name();
  curl_easy_setopt(h, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!implicit_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  a.ca = httpclient::ca_file();
  if (!a.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, a.ca.c_str());
  if (cfg.tls_pin_sha256 && pinnable_host(cfg.smtp_server)) a.pin = normalize_fingerprint(*cfg.tls_pin_sha256);
  if (a.pin) {
    // Exactly the certificate the user trusted (mail/tls.hpp); checked in
    // the handshake, before anything is sent.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, _pin_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*a.pin);
  }

  // A silent peer fails the send after the time-out: connecting (greeting, EHLO,
  // STARTTLS, AUTH included) and then any stretch without progress.
  long seconds = std::max<long>(1, static_cast<long>((options.timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);

  std::optional<ProxySettings> proxy = options.proxy ? options.proxy() : resolve_proxy();
  const std::string& dial_host = options.connect_to ? options.connect_to->first : cfg.smtp_server;
  if (proxy && !is_local_host(dial_host)) {
    a.proxy_url = curl_proxy_url(*proxy, dial_host);
    curl_easy_setopt(h, CURLOPT_PROXY, a.proxy_url.c_str());
    if (proxy->username) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
    if (proxy->password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
    if (proxy->type == ProxyType::http) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never the proxy variables behind our back
  }
  if (options.connect_to) {
    std::string entry = _url_host(cfg.smtp_server) + ":" + std::to_string(cfg.smtp_port) + ":" +
                        _url_host(options.connect_to->first) + ":" + std::to_string(options.connect_to->second);
    a.connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, a.connect_to.get());
  }

  const std::string& user = cfg.smtp_username.empty() || cfg.access_token ? cfg.email : cfg.smtp_username;
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  if (cfg.access_token && !cfg.access_token->empty()) {
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, cfg.access_token->c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, _note_reply);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &a.refusal);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

SmtpError _error(CURLcode rc, const Attempt& a) {
  std::string detail = a.errbuf[0] ? a.errbuf : curl_easy_strerror(rc);
  return SmtpError(_kind(rc, detail), static_cast<int>(rc), text::to_valid_utf8(detail), text::to_valid_utf8(a.refusal));
}

// Runs `perform` once per connection mode to try (mail/security.hpp); a
// failed implicit-TLS handshake against a server that greets in plain text
// moves on to STARTTLS. Remembers what worked for an automatic choice.
void _with_security(const MailConfig& cfg, const SmtpOptions& options,
                    const std::function<CURLcode(Attempt&)>& perform) {
  std::optional<ProxySettings> proxy = options.proxy ? options.proxy() : resolve_proxy();
  const std::string& host = options.connect_to ? options.connect_to->first : cfg.smtp_server;
  const int port = options.connect_to ? options.connect_to->second : cfg.smtp_port;
  // The configured port decides the usual mode (tests dial a sink elsewhere).
  const int usual_port = cfg.smtp_port;
  const auto probe_proxy = is_local_host(host) ? std::nullopt : proxy;
  const std::vector<Security> attempts =
      cfg.smtp_security == Security::automatic && usual_port == 465
          ? std::vector<Security>{Security::ssl}
          : security_attempts(cfg.smtp_security, host, usual_port,
                              [&] { return greets_in_plain_text(host, port, probe_proxy); });
  for (size_t i = 0; i < attempts.size(); ++i) {
    Attempt a;
    _connection(a, cfg, options, attempts[i]);
    const CURLcode rc = perform(a);
    if (rc == CURLE_OK) {
      if (cfg.smtp_security == Security::automatic) remember_security(host, usual_port, attempts[i]);
      return;
    }
    const bool next = i + 1 < attempts.size() && attempts[i] == Security::ssl && rc == CURLE_SSL_CONNECT_ERROR;
    if (!next) throw _error(rc, a);
  }
}

}  // namespace

SmtpFailureText describe_smtp_failure(const SmtpError& e, const MailConfig& cfg) {
  const std::string where = text::to_valid_utf8(cfg.smtp_server) + ":" + std::to_string(cfg.smtp_port);
  const std::string what = e.what();
  std::string message;
  switch (static_cast<CURLcode>(e.curl_code())) {
    case CURLE_LOGIN_DENIED:
      message = "发信服务器拒绝登录：请检查 SMTP 用户名与密码（多数服务商要求使用授权码/应用密码，而非网页登录密码）";
      break;
    case CURLE_COULDNT_RESOLVE_HOST: message = "找不到发信服务器 " + text::to_valid_utf8(cfg.smtp_server) + "，请检查 SMTP 服务器地址"; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: message = "无法通过代理连接发信服务器，请检查代理设置"; break;
    case CURLE_COULDNT_CONNECT: message = "无法连接发信服务器 " + where + "，请检查服务器地址、端口与网络"; break;
    case CURLE_OPERATION_TIMEDOUT:
      message = "连接发信服务器 " + where + " 超时：请检查端口与加密方式（SSL/TLS 或 STARTTLS）是否匹配，以及网络";
      break;
    case CURLE_PEER_FAILED_VERIFICATION: message = "发信服务器 " + where + " 的证书未通过验证，连接已中止"; break;
    case CURLE_USE_SSL_FAILED: message = "发信服务器 " + where + " 不支持 STARTTLS：请改用 SSL/TLS 加密或检查端口"; break;
    case CURLE_SSL_CONNECT_ERROR:
      message = "与发信服务器 " + where + " 建立加密连接失败：请检查端口与加密方式（SSL/TLS 或 STARTTLS）是否匹配";
      break;
    default:
      if (what.starts_with("RCPT failed")) message = "发信服务器拒收了收件人地址，请检查收件人";
      else if (what.starts_with("MAIL failed")) message = "发信服务器拒绝了发件人：发件地址可能与登录账号不符，或需要先登录";
      else if (e.kind() == SmtpError::Kind::rejected) message = "发信服务器拒收了这封邮件（可能超出大小限制或被判为垃圾邮件）";
      else if (e.kind() == SmtpError::Kind::connection) message = "与发信服务器的连接中断，请稍后重试";
      else if (e.kind() == SmtpError::Kind::tls) message = "与发信服务器建立加密连接失败";
      else message = "发信服务器出错";
  }
  return {message, e.server_reply().empty() ? what : e.server_reply()};
}

SentMessage send_email(const MailConfig& cfg, const OutgoingMail& mail, const SmtpOptions& options) {
  SentMessage message = build_message(cfg.email, mail);
  const std::string_view raw = message.raw;
  _with_security(cfg, options, [&](Attempt& a) {
    CURL* h = a.curl.get();
    a.from = "<" + cfg.email + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, a.from.c_str());
    curl_slist* list = nullptr;
    for (const auto& r : message.envelope_recipients) list = curl_slist_append(list, ("<" + r + ">").c_str());
    a.rcpt.reset(list);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, list);
    // Each attempt reads the message from its start.
    auto up = std::make_unique<Upload>(Upload{raw.substr(0, message.bcc_at), raw.substr(message.bcc_at + message.bcc_length)});
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, _read);
    curl_easy_setopt(h, CURLOPT_READDATA, up.get());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(up->head.size() + up->tail.size()));
    // QUIT is sent when the handle closes the connection; its answer does not matter.
    return curl_easy_perform(h);
  });
  return message;
}

void check_smtp_login(const MailConfig& cfg, const SmtpOptions& options) {
  _with_security(cfg, options, [](Attempt& a) {
    // Only the connection phase: greeting, EHLO, STARTTLS and AUTH; no mail.
    curl_easy_setopt(a.curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    return curl_easy_perform(a.curl.get());
  });
}

}  // namespace velmo::mail
