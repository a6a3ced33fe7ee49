// A TLS client channel over a connected socket (OpenSSL): the certificate chain
// is checked against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR add
// or replace locations, as OpenSSL defines them) and the certificate must name
// the host we meant to reach: SSL_set1_host is what makes OpenSSL compare names
// (without it any valid certificate is accepted), and it compares IP addresses
// for IP literals. SNI carries the host name; IP literals send none (RFC 6066 §3).
//
// Every wait (handshake, read, write) is bounded by the stream's time-out.
// A TlsStream belongs to one thread at a time.
#pragma once
#include <memory>
#include <string>

#include "mail/socket.hpp"

namespace velmo::mail {

class TlsStream final : public ByteStream {
 public:
  // Performs the handshake; throws TlsError (or TimeoutError) on failure.
  TlsStream(Socket socket, const std::string& host, Millis timeout);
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

}  // namespace velmo::mail
