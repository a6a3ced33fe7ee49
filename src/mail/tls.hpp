// A TLS client channel over a connected socket (OpenSSL): the certificate chain
// is checked against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR add
// or replace locations, as OpenSSL defines them) and the certificate must name
// the host we meant to reach: SSL_set1_host is what makes OpenSSL compare names
// (without it any valid certificate is accepted), and it compares IP addresses
// for IP literals. SNI carries the host name; IP literals send none (RFC 6066 §3).
//
// Loopback servers (a local bridge with its own self-signed certificate) may
// instead be trusted by pinning: with a pinned SHA-256 fingerprint, exactly
// that certificate is accepted and any other refused, whatever vouches for it.
// Without a pin, a loopback server whose certificate fails the usual checks is
// refused with UntrustedCertificate, which names the fingerprint to show the
// user. Pins are ignored for any other host. Nothing is sent over the channel
// before these checks pass.
//
// Every wait (handshake, read, write) is bounded by the stream's time-out.
// A TlsStream belongs to one thread at a time.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/socket.hpp"

namespace velmo::mail {

class TlsStream final : public ByteStream {
 public:
  // Performs the handshake; throws TlsError (or TimeoutError) on failure.
  // `pinned_sha256`: see above (any letter case, colons optional).
  TlsStream(Socket socket, const std::string& host, Millis timeout,
            const std::optional<std::string>& pinned_sha256 = std::nullopt);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  size_t read_some(char* buf, size_t n) override;
  void write_all(std::string_view data) override;
  void set_timeout(Millis timeout) override { timeout_ = timeout; }
  // Sends close_notify without waiting for the peer's.
  void shutdown() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Socket socket_;
  Millis timeout_;
};

// A plain connection that turns into a TLS channel on request (STARTTLS): the
// protocol's greeting and its STARTTLS command travel in plain text, everything
// after start_tls() through the TLS channel, with the same checks as above.
class StartTlsStream final : public ByteStream {
 public:
  StartTlsStream(Socket socket, Millis timeout) : socket_(std::move(socket)), timeout_(timeout) {}

  size_t read_some(char* buf, size_t n) override;
  void write_all(std::string_view data) override;
  void set_timeout(Millis timeout) override;
  // Performs the handshake over the connection (throws as TlsStream does).
  void start_tls(const std::string& host, const std::optional<std::string>& pinned_sha256);

 private:
  Socket socket_;
  std::unique_ptr<TlsStream> tls_;
  Millis timeout_;
};

// Whether certificates of this host may be pinned: loopback names only.
bool pinnable_host(std::string_view host);
// A fingerprint as shown to users: upper-case hex pairs joined by ':'.
std::string format_fingerprint(std::string_view sha256_bytes);
// "ab:CD..." or "abcd..." -> the display form; nothing when it is not 32 bytes of hex.
std::optional<std::string> normalize_fingerprint(std::string_view text);

}  // namespace velmo::mail
