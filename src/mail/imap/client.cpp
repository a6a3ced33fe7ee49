// Opening sessions and the connection test.
#include "mail/imap/client.hpp"

#include "mail/imap/errors.hpp"
#include "mail/net_error.hpp"
#include "mail/security.hpp"
#include "mail/tls.hpp"
#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {

// The host is lowercased and searched for the markers as substrings, so "IMAP.163.com" matches
// through "163.com", and a marker anywhere in the name is enough.
bool is_netease_server(std::string_view host) {
  std::string h = text::lower_ascii(host);
  for (const char* marker : {"163.com", "126.com", "yeah.net", "netease"}) {
    if (h.find(marker) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Translates the caller's options into what a session takes. The trace setting is the one value
// not from ImapOptions: it is read from the environment anew for each session opened.
SessionOptions _session_options(const ImapOptions& options) {
  SessionOptions so;
  so.timeout = options.timeout;
  so.limits = options.limits;
  so.max_untagged_bytes = options.max_untagged_bytes;
  so.ignore_capabilities = options.ignore_capabilities;
  so.trace = trace_from_environment();
  so.log_name = options.log_name;
  return so;
}

// A session past its greeting (and past STARTTLS), not yet logged in.
std::unique_ptr<ImapSession> _open(const MailConfig& cfg, const ImapOptions& options, Security mode,
                                   const std::optional<ProxySettings>& proxy, const std::string& host, int port) {
  Socket socket = connect_socket(host, port, options.timeout, proxy);
  // Every mode except starttls means TLS from the first byte, so the stream is encrypted before
  // the greeting is read.
  if (mode != Security::starttls) {
    auto stream = std::make_unique<TlsStream>(std::move(socket), cfg.imap_server, options.timeout, cfg.tls_pin_sha256);
    auto session = std::make_unique<ImapSession>(std::move(stream), _session_options(options));
    session->read_greeting();
    return session;
  }
  auto stream = std::make_unique<StartTlsStream>(std::move(socket), options.timeout);
  // The session takes ownership of the stream, so this raw pointer is kept to reach start_tls
  // later. It is valid only while the session lives.
  StartTlsStream* upgrade = stream.get();
  auto session = std::make_unique<ImapSession>(std::move(stream), _session_options(options));
  session->read_greeting();
  // A server that logs us in before TLS would have us send everything in
  // plain text afterwards: refused rather than used.
  if (session->preauthenticated()) throw TlsError("TLS handshake failed: the server logged in before STARTTLS");
  // The order matters: the greeting has to be read in plain text, the STARTTLS command has to be
  // answered, and only then may the handshake begin on the same connection.
  session->run(cmd_starttls());
  upgrade->start_tls(cfg.imap_server, cfg.tls_pin_sha256);
  // Capabilities announced before the handshake came over plain text and may differ afterwards, so
  // they must be learned again under TLS.
  session->forget_capabilities();
  return session;
}

}  // namespace

std::unique_ptr<ImapSession> connect_imap(const MailConfig& cfg, const ImapOptions& options) {
  // A proxy function that returns nothing means a direct connection; the system proxy is looked up
  // only when no function was given.
  std::optional<ProxySettings> proxy = options.proxy ? options.proxy() : resolve_proxy();
  const std::string& host = options.connect_to ? options.connect_to->first : cfg.imap_server;
  int port = options.connect_to ? options.connect_to->second : cfg.imap_port;
  const auto attempts = security_attempts(cfg.imap_security, host, port,
                                          [&] { return greets_in_plain_text(host, port, proxy); });
  std::unique_ptr<ImapSession> session;
  Security used = attempts.front();
  // Each pass yields a session, moves on to the next mode or throws, and a failure of the last
  // mode is always rethrown, so the session is never null after the loop. Exceptions of types not
  // caught here end it at once.
  for (size_t i = 0; i < attempts.size() && !session; ++i) {
    try {
      used = attempts[i];
      session = _open(cfg, options, used, proxy, host, port);
    } catch (const TlsError& e) {
      // Implicit TLS against a server that greets in plain text: try STARTTLS.
      if (i + 1 == attempts.size() || !plain_text_peer(e.what())) throw;
    } catch (const ImapProtocolError&) {
      if (i + 1 == attempts.size()) throw;
    }
  }
  // Recorded before the login, so a wrong password does not lose the knowledge of which mode
  // worked. The key is the host and port dialled, not necessarily the configured ones.
  if (cfg.imap_security == Security::automatic) remember_security(host, port, used);
  // A session the server greeted as already authenticated must not send LOGIN or AUTHENTICATE.
  // Such a greeting gets this far only with implicit TLS, as _open refuses it before STARTTLS.
  if (!session->preauthenticated()) {
    // An empty token counts as none and falls back to the password.
    if (cfg.access_token && !cfg.access_token->empty()) {
      session->authenticate_xoauth2(cfg.email, *cfg.access_token);
    } else {
      session->login(cfg.email, cfg.password);
    }
  }
  if (is_netease_server(cfg.imap_server)) {
    // NetEase refuses mailbox access to clients that do not say who they are.
    try {
      session->run(cmd_id({{"name", config::APP_NAME}, {"version", config::app_version()}}));
    } catch (const std::exception& e) {
      session->logger().debug("ID failed: {}", e.what());
    }
  }
  return session;
}

std::pair<bool, std::string> test_connection(const MailConfig& cfg, const ImapOptions& options) {
  // Keeps the outcome and the text and drops the certificate fingerprint.
  ConnectionTest t = test_connection_detail(cfg, options);
  return {t.ok, std::move(t.message)};
}

// The handlers run from specific to general: ImapAuthError is also a std::exception, so moving the
// last handler up would hide the advice about credentials.
ConnectionTest test_connection_detail(const MailConfig& cfg, const ImapOptions& options) {
  try {
    auto session = connect_imap(cfg, options);
    // The list itself is discarded; the call shows that the session accepts commands after the
    // login, and its failure counts as a failed test.
    list_folders(*session);
    return {true, "IMAP 登录成功"};
  } catch (const UntrustedCertificate& e) {
    return {false,
            "本机服务 " + text::to_valid_utf8(cfg.imap_server) + " 使用的证书未经信任。请核对其 SHA-256 指纹 " +
                e.fingerprint() + "，确认无误后选择信任此证书",
            e.fingerprint()};
  } catch (const CertificateMismatch& e) {
    return {false, e.what()};
  } catch (const ImapAuthError&) {
    // The same condition by which connect_imap picks the credential, so the advice fits the one
    // that was sent.
    if (cfg.access_token && !cfg.access_token->empty()) {
      return {false, "OAuth 授权登录被拒绝：令牌可能已失效或被撤销，请到 设置-邮箱账号 重新授权"};
    }
    return {false, "登录被拒绝：请检查邮箱地址与密码（多数服务商要求使用授权码/应用密码，而非网页登录密码）"};
  } catch (const NetworkError&) {
    return {false, "无法连接服务器 " + text::to_valid_utf8(cfg.imap_server) + ":" + std::to_string(cfg.imap_port) +
                       "，请检查服务器地址、端口与网络"};
  } catch (const std::exception& e) {
    return {false, "连接失败：" + text::to_valid_utf8(e.what())};
  }
}

}  // namespace velmo::mail::imap
