/*
 * Makes a self-signed localhost certificate and key with the openssl command, or returns the paths
 * at once if the directory already has a cert.pem.
 */
#include "support/tls_cert.hpp"

#include <stdexcept>

#include "util/process.hpp"

namespace velmo::test {

TlsCert make_localhost_cert(const std::filesystem::path& dir) {
  TlsCert out{dir / "cert.pem", dir / "key.pem"};
  if (std::filesystem::exists(out.cert)) return out;
  std::filesystem::create_directories(dir);
  // -nodes leaves the key unencrypted, so a test server can load it without a passphrase.
  // subjectAltName lists both the name and the address, so a client may connect by either.
  auto r = process::run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                 out.key.string(), "-out", out.cert.string()},
                                std::chrono::seconds(30));
  if (!r) throw std::runtime_error("openssl could not make a test certificate");
  return out;
}

}  // namespace velmo::test
