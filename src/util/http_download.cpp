// libcurl download into a file with progress and a stall limit.
#include "util/http_download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "util/http_client.hpp"

namespace velmo::httpclient {
namespace {

// Streams an https response straight to an open stdio stream, counting bytes against a limit and
// reporting progress. download sets up a handle for one blocking transfer; libcurl then calls
// _on_body and _on_progress, which share the Sink on download's stack. The flags set there let
// download tell an oversized body from a failed disk write afterwards.
struct Sink {
  std::FILE* out;
  unsigned long long max_bytes;
  unsigned long long written = 0;
  bool too_large = false;
  bool write_failed = false;
  const DownloadProgress* progress;
};

size_t _on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Checked before writing, so the file never receives more than max_bytes from this transfer.
  if (sink->written + len > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, sink->out) != len) {
    sink->write_failed = true;
    return 0;
  }
  sink->written += len;
  return len;
}

// libcurl calls this repeatedly, even when no new bytes came, so the same count may be reported
// twice. A non-zero return would abort the transfer.
int _on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (*sink->progress && now > 0) {
    (*sink->progress)(static_cast<unsigned long long>(now), static_cast<unsigned long long>(total));
  }
  return 0;
}

}  // namespace

// The caller keeps ownership of `out`, which is neither flushed nor closed here. After a failure
// it may hold part of the body.
DownloadResult download(const std::string& url, std::FILE* out, const DownloadOptions& o,
                        const DownloadProgress& progress) {
  DownloadResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "curl init failed";
    return result;
  }
  // Values match Sink's members by position, so their order must agree.
  Sink sink{out, o.max_bytes, 0, false, false, &progress};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl takes whole seconds, so the limit is rounded up: 30000 ms gives 30 and 1500 ms gives
  // 2. Plain division would turn 500 ms into 0, which switches the stall check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((o.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Without this libcurl never calls the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, _on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  // Turns a status of 400 or above into a failed transfer, keeping the server's error page out of
  // the file.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Code is fetched over verified TLS only, redirects included.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  std::string ca = ca_file();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  for (const auto& hdr : o.headers) list = curl_slist_append(list, hdr.c_str());
  headers.reset(list);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(h);
  // Read before the result check because the error text below needs the status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (rc != CURLE_OK) {
    if (sink.too_large) result.error = "下载超过大小上限";
    else if (sink.write_failed) result.error = "下载文件写入失败";
    else if (result.status >= 400) result.error = fmt::format("HTTP {}", result.status);
    else result.error = curl_easy_strerror(rc);
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace velmo::httpclient
