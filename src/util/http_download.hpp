// Streaming a large download into a file over https only, for release assets.
// Kept apart from the small request client (util/http_client.hpp): its body is
// never held in memory and its time limit is per read, not per request.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmo::httpclient {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds stall_timeout{30000};  // no byte for this long fails the download
  unsigned long long max_bytes = 1ull << 30;       // more fails the download
  std::vector<std::string> headers;                // "Name: value"
};

struct DownloadResult {
  bool ok = false;  // the whole body arrived with a success status
  long status = 0;
  std::string error;  // when !ok: "HTTP {status}" or the transport error
};

// (bytes so far, announced length or 0)
using DownloadProgress = std::function<void(unsigned long long received, unsigned long long total)>;

// Writes the body into `out` from its current position. Redirects are
// followed, https only; TLS is verified as for every request (SSL_CERT_FILE).
DownloadResult download(const std::string& url, std::FILE* out, const DownloadOptions& options,
                        const DownloadProgress& progress = {});

}  // namespace velmo::httpclient
