// libcurl easy handles, one per request. libcurl ignores SSL_CERT_FILE, so the
// variable is applied explicitly as CURLOPT_CAINFO.
#include "util/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "util/text.hpp"

namespace velmo::httpclient {
namespace {

// Runs one blocking libcurl request and collects the answer in memory. get and post both go
// through _perform, which creates a fresh handle, applies the options and lets libcurl call back
// into _on_body and _on_header during the transfer. The callbacks reach the Result through a Ctx
// on _perform's stack, so no state outlives the call. Failures come back as text in the Result.
struct Ctx {
  Result* result;
  size_t max_body;
  bool overflow = false;
};

// Returning fewer bytes than were delivered makes libcurl abort the transfer. A chunk that would
// cross the limit is dropped whole, while a body of exactly max_body bytes still passes.
size_t _on_body(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<Ctx*>(user);
  size_t len = size * n;
  if (ctx->result->body.size() + len > ctx->max_body) {
    ctx->overflow = true;
    return 0;
  }
  ctx->result->body.append(data, len);
  return len;
}

size_t _on_header(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<Ctx*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ctx->result->headers[text::lower_ascii(text::trim(line.substr(0, colon)))] =
        std::string(text::trim(line.substr(colon + 1)));
  }
  return size * n;
}

Result _perform(const std::string& url, const std::string* body, const std::string& content_type,
                const Options& o) {
  Result result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "curl init failed";
    return result;
  }
  Ctx ctx{&result, o.max_body};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, connecting included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  std::string ca = ca_file();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (!o.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, o.proxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never pick up proxy variables behind our back
  }
  // libcurl does not copy this list, so it must stay alive until the transfer ends. Appending
  // returns the list's head, so ownership is taken once the loop is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
  curl_slist* pinned = nullptr;
  for (const auto& entry : o.resolve) pinned = curl_slist_append(pinned, entry.c_str());
  resolve.reset(pinned);
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = nullptr;
  for (const auto& hdr : o.headers) list = curl_slist_append(list, hdr.c_str());
  if (body) {
    list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
    // Setting this also turns the request into a POST. libcurl keeps only the pointer, so `body`
    // must outlive the perform call; the explicit size lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  headers.reset(list);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // libcurl reports only a write error when _on_body refuses data, so the flag supplies the real
    // reason. Status stays 0, but body and headers may hold what had already arrived.
    result.error = ctx.overflow ? "response too large" : curl_easy_strerror(rc);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // HTTP error statuses get here too: a 404 gives ok with status 404, so callers must check both.
  result.ok = true;
  return result;
}

}  // namespace

std::string ca_file() {
  const char* v = std::getenv("SSL_CERT_FILE");
  return v && *v ? v : "";
}

Result get(const std::string& url, const Options& options) { return _perform(url, nullptr, "", options); }

Result post(const std::string& url, const std::string& body, const std::string& content_type,
            const Options& options) {
  return _perform(url, &body, content_type, options);
}

}  // namespace velmo::httpclient
