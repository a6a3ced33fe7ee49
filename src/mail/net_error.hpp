// Errors of the network layer shared by IMAP, SMTP and the proxy code. Anything
// that means "the server could not be reached or talked to" is a NetworkError:
// refused or failed connections, time-outs, proxy refusals, TLS failures and a
// peer that closed the connection. Callers that word messages for users (the
// connection test, account status) tell these apart from protocol answers.
#pragma once
#include <stdexcept>
#include <string>

namespace velmo::mail {

class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No answer within the time-out.
class TimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// The TLS handshake or certificate check failed, or the TLS channel broke.
class TlsError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// A loopback server (a local bridge) presented a certificate nothing vouches
// for. Carries the certificate's SHA-256 fingerprint so that the user can
// decide to trust exactly this certificate.
class UntrustedCertificate : public TlsError {
 public:
  UntrustedCertificate(const std::string& what, std::string fingerprint)
      : TlsError(what), fingerprint_(std::move(fingerprint)) {}
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::string fingerprint_;
};

// A loopback server presented another certificate than the one the user
// trusted (pinned). what() is the user-facing text.
class CertificateMismatch : public TlsError {
 public:
  using TlsError::TlsError;
};

// The proxy refused the tunnel or answered something unusable.
class ProxyError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// The peer closed the connection.
class ConnectionClosed : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

}  // namespace velmo::mail
