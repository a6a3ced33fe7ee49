// A throw-away self-signed certificate for localhost / 127.0.0.1, made with the
// openssl command line, for tests that need a TLS server of their own.
#pragma once
#include <filesystem>

namespace velmo::test {

struct TlsCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Creates (once per directory) cert.pem and key.pem in `dir`.
TlsCert make_localhost_cert(const std::filesystem::path& dir);

}  // namespace velmo::test
