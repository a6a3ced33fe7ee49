// OpenSSL client channel on a non-blocking socket: every SSL call that wants
// to read or write waits with poll() for at most the time-out, then retries.
#include "mail/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>

#include "mail/net_error.hpp"
#include "mail/proxy.hpp"

namespace velmo::mail {
namespace {

// Empties OpenSSL's error queue for this thread, oldest entry first, and joins the texts with ";
// ". An empty queue gives exactly "TLS error", a text the handshake compares against to leave out
// an empty detail.
std::string _ssl_error_text() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS error" : out;
}

}  // namespace

namespace {

std::string _peer_fingerprint(SSL* ssl) {
  // The get0 call lends the certificate: the SSL object still owns it, so it must not be freed
  // here.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return format_fingerprint(std::string_view(reinterpret_cast<const char*>(md), len));
}

// After a handshake without verification (loopback only): the pinned
// certificate exactly, or else a certificate that passes the usual checks.
void _check_loopback_peer(SSL* ssl, const std::optional<std::string>& pin) {
  std::string fingerprint = _peer_fingerprint(ssl);
  if (fingerprint.empty()) throw TlsError("TLS: the server sent no certificate");
  // A pin decides alone. A match returns without a look at the chain result, and a mismatch throws
  // even when the chain would verify.
  if (pin) {
    if (fingerprint == *pin) return;
    throw CertificateMismatch("服务器证书与已信任的证书不一致（当前证书 SHA-256 指纹 " + fingerprint +
                   "），已拒绝连接。如确认本机服务更换了证书，请重新测试连接并信任新证书");
  }
  // With SSL_VERIFY_NONE a client still runs the chain and name checks and records the outcome; it
  // just does not abort, so the result can be read here.
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return;
  throw UntrustedCertificate(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify),
                             fingerprint);
}

}  // namespace

bool pinnable_host(std::string_view host) { return is_local_host(host); }

std::string format_fingerprint(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    // Plain char may be signed, and a negative value would index outside HEX. Byte 0xAB gives
    // HEX[10] and HEX[11], "AB".
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // 32 bytes make 64 digits once separators are dropped. The result has 32 pairs and 31 colons, 95
  // characters, the same form as format_fingerprint, so pins compare as plain text.
  if (hex.size() != 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out += hex.substr(i, 2);
  }
  return out;
}

// Members are destroyed in reverse order, so the SSL object goes before its context.
struct TlsStream::Impl {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

TlsStream::TlsStream(Socket socket, const std::string& host, Millis timeout,
                     const std::optional<std::string>& pinned_sha256)
    : impl_(std::make_unique<Impl>()), socket_(std::move(socket)), timeout_(timeout) {
  // A loopback server is checked after the handshake, so that its certificate
  // can be named when it is refused.
  bool loopback = pinnable_host(host);
  // A pin for another host is dropped, and one that cannot be normalized counts as no pin, which
  // leaves the usual certificate checks in force.
  std::optional<std::string> pin = loopback && pinned_sha256 ? normalize_fingerprint(*pinned_sha256) : std::nullopt;
  ERR_clear_error();
  impl_->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl_->ctx) throw TlsError("TLS setup failed: " + _ssl_error_text());
  SSL_CTX* ctx = impl_->ctx.get();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) throw TlsError("TLS trust store: " + _ssl_error_text());
  // For other hosts SSL_VERIFY_PEER makes a failed check abort SSL_connect, so the loop below
  // cannot succeed with a refused certificate.
  SSL_CTX_set_verify(ctx, loopback ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // Many servers close without close_notify; treat that as an ordinary end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write report progress before the whole chunk is sent, which write_all
  // uses to advance its view. The other mode lifts the demand that a retried write pass the same
  // buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);

  impl_->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl_->ssl.get();
  if (!ssl) throw TlsError("TLS setup failed: " + _ssl_error_text());
  // "[::1]" must become "::1" here, or neither the name check nor the literal test would see an
  // address.
  std::string name(strip_brackets(host));
  if (SSL_set1_host(ssl, name.c_str()) != 1) throw TlsError("TLS host name: " + _ssl_error_text());
  if (!is_ip_literal(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  // OpenSSL only borrows the descriptor; socket_ still owns and closes it.
  SSL_set_fd(ssl, socket_.fd());

  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      socket_.wait(err == SSL_ERROR_WANT_WRITE, timeout_);
      continue;
    }
    // Looked at before the kind of error, because a refused certificate otherwise surfaces as a
    // general handshake failure.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      throw TlsError(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      std::string detail = _ssl_error_text();
      throw TlsError("TLS handshake failed: connection closed" + (detail == "TLS error" ? "" : " (" + detail + ")"));
    }
    throw TlsError("TLS handshake failed: " + _ssl_error_text());
  }
  if (loopback) _check_loopback_peer(ssl, pin);
}

TlsStream::~TlsStream() = default;

size_t TlsStream::read_some(char* buf, size_t n) {
  SSL* ssl = impl_->ssl.get();
  // SSL_read takes an int length, so larger requests are cut to 2^31-1; the caller gets a short
  // read.
  int want = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  for (;;) {
    // SSL_get_error also inspects the thread's error queue, so an entry left by an earlier call
    // could make a mere want-read look like a failure.
    ERR_clear_error();
    int rc = SSL_read(ssl, buf, want);
    if (rc > 0) return static_cast<size_t>(rc);
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      socket_.wait(err == SSL_ERROR_WANT_WRITE, timeout_);
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // A failed system call with nothing queued also counts as the end of the stream. Peeking
    // leaves the queue intact for the message below.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
    throw TlsError("TLS read failed: " + _ssl_error_text());
  }
}

void TlsStream::write_all(std::string_view data) {
  SSL* ssl = impl_->ssl.get();
  while (!data.empty()) {
    ERR_clear_error();
    int chunk = data.size() > (1u << 20) ? (1 << 20) : static_cast<int>(data.size());
    int rc = SSL_write(ssl, data.data(), chunk);
    if (rc > 0) {
      // If each call sends one full record of 16,384 bytes, 40,000 bytes go out as 16,384, 16,384
      // and 7,232.
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      socket_.wait(err == SSL_ERROR_WANT_WRITE, timeout_);
      continue;
    }
    // Unlike in read_some, a closed connection is an error here, since part of the data is still
    // unsent.
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) throw ConnectionClosed("connection closed by peer");
    throw TlsError("TLS write failed: " + _ssl_error_text());
  }
}

void TlsStream::shutdown() noexcept {
  if (impl_ && impl_->ssl) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl.get());  // one non-blocking attempt is enough
    ERR_clear_error();
  }
}

size_t StartTlsStream::read_some(char* buf, size_t n) {
  return tls_ ? tls_->read_some(buf, n) : socket_.read_some(buf, n, timeout_);
}

void StartTlsStream::write_all(std::string_view data) {
  if (tls_) tls_->write_all(data);
  else socket_.write_all(data, timeout_);
}

void StartTlsStream::set_timeout(Millis timeout) {
  timeout_ = timeout;
  if (tls_) tls_->set_timeout(timeout);
}

void StartTlsStream::start_tls(const std::string& host, const std::optional<std::string>& pinned_sha256) {
  // The socket moves into the channel along with the current time-out. tls_ is set only after the
  // constructor returns, thus after the handshake and its checks, and from then on reads and
  // writes take the TLS path.
  tls_ = std::make_unique<TlsStream>(std::move(socket_), host, timeout_, pinned_sha256);
}

}  // namespace velmo::mail
