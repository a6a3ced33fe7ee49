// A small blocking HTTP client over libcurl for the service's own outgoing
// requests (health probes, autoconfiguration documents, release checks).
// TLS is verified against the system trust store plus SSL_CERT_FILE when set.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::httpclient {

struct Result {
  bool ok = false;       // a complete HTTP answer arrived (any status)
  long status = 0;
  std::string body;
  std::string error;     // transport error text when !ok
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct Options {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};
  std::string proxy;               // empty: direct
  size_t max_body = 16u << 20;     // a larger body fails the request
  std::vector<std::string> headers;  // "Name: value"
  bool follow_redirects = true;
  // "host:port:address" entries: the host is reached at that address, not
  // looked up again (a caller that checked where a name leads pins it here).
  std::vector<std::string> resolve;
};

Result get(const std::string& url, const Options& options = {});
Result post(const std::string& url, const std::string& body, const std::string& content_type,
            const Options& options = {});

// The CA file for TLS: SSL_CERT_FILE when set (tests add their CA this way),
// else empty (libcurl's built-in bundle path).
std::string ca_file();

}  // namespace velmo::httpclient
