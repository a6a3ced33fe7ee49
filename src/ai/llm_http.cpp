// libcurl exchange for model calls. libcurl's own low-speed limit averages over
// a window of several seconds and fired only after 21 s for a 15 s setting, so
// the idle time-out is our own timer in the transfer-progress callback: it
// notes the time whenever the byte counts move and aborts once they have stood
// still longer than the limit.
#include "ai/llm_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "util/config.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpCall* call;
  const BodyFn* on_body;
  const HeadFn* on_head;
  CURL* handle;
  long status = 0;
  bool status_known = false;
  std::string error_body;
  size_t received = 0;
  bool stopped = false;     // the consumer asked to stop
  bool too_large = false;
  bool idle_expired = false;
  std::exception_ptr failure;  // thrown by the consumer
  curl_off_t last_down = -1, last_up = -1;
  Clock::time_point last_activity = Clock::now();
};

bool _success(long status) { return status >= 200 && status < 300; }

std::string _content_type(CURL* h) {
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  if (!type) return {};
  std::string_view t(type);
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return text::lower_ascii(text::trim(t));
}

size_t _on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->status_known) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    t->status_known = true;
  }
  if (!_success(t->status)) {
    size_t room = MAX_ERROR_BODY_BYTES - std::min(MAX_ERROR_BODY_BYTES, t->error_body.size());
    t->error_body.append(data, std::min(room, len));
    return room >= len ? len : 0;  // enough of a refusal has been read
  }
  t->received += len;
  if (t->received > t->call->max_body) {
    t->too_large = true;
    return 0;
  }
  try {
    if (t->received == len && *t->on_head) (*t->on_head)(HttpOutcome{t->status, _content_type(t->handle)});
    if (!(*t->on_body)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return len;
}

int _on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->call->timeouts.idle) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

std::string _seconds(std::chrono::milliseconds ms) { return fmt::format("{:g}", ms.count() / 1000.0); }

// "HTTP 401: {body}" with the body's white space collapsed and cut, so that
// the endpoint's own words (an error code such as invalid_api_key) stay visible.
std::string _status_message(long status, const std::string& body) {
  std::string flat;
  bool space = false;
  for (char c : text::to_valid_utf8(body)) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = !flat.empty();
      continue;
    }
    if (space) flat.push_back(' ');
    space = false;
    flat.push_back(c);
  }
  flat = text::utf8_prefix(flat, 500);
  if (flat.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, flat);
}

}  // namespace

std::string endpoint_url(std::string_view base_url, std::string_view resource) {
  std::string_view base = text::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, resource);
}

HttpOutcome perform(const HttpCall& call, const BodyFn& on_body, const HeadFn& on_head) {
  std::string scheme = text::lower_ascii(call.url.substr(0, call.url.find("://") + 3));
  if (scheme != "http://" && scheme != "https://") {
    throw LlmError("Base URL 需以 http:// 或 https:// 开头");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw LlmError("无法创建 HTTP 客户端");
  CURL* h = curl.get();
  Transfer t{&call, &on_body, &on_head, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.timeouts.connect.count()));
  if (call.timeouts.total.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeouts.total.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, _on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never pick up proxy variables behind our back
  // Streams must not be compressed (pieces would be held back); plain answers may be.
  if (!call.event_stream) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  std::string ca = httpclient::ca_file();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  std::string agent = fmt::format("{}/{}", config::APP_NAME, config::app_version());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());

  // Local servers that check nothing still expect a bearer token.
  std::string key = call.api_key && !call.api_key->empty() ? *call.api_key : "EMPTY";
  std::vector<std::string> lines = {"Authorization: Bearer " + key,
                                    call.event_stream ? "Accept: text/event-stream" : "Accept: application/json"};
  if (call.method == "POST") {
    lines.push_back("Content-Type: application/json");
    // libcurl asks larger bodies to wait for "100 Continue" first: a round
    // trip on every prompt, and a full second with servers that never send
    // it. The body is always wanted.
    lines.push_back("Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw LlmError("无法创建 HTTP 客户端");
    (void)headers.release();  // `grown` is the same list, now longer
    headers.reset(grown);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);

  if (t.failure) std::rethrow_exception(t.failure);
  if (!t.status_known) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  HttpOutcome outcome{t.status, _content_type(h)};
  if (t.stopped) return outcome;
  if (t.status != 0 && !_success(t.status)) throw LlmError(_status_message(t.status, t.error_body), t.status);
  if (t.too_large) {
    throw LlmError(fmt::format("模型服务的回复超过 {} MB，已中止", call.max_body >> 20));
  }
  if (t.idle_expired) {
    throw LlmError(fmt::format("模型服务 {} 秒内没有响应（读取超时）", _seconds(call.timeouts.idle)));
  }
  switch (rc) {
    case CURLE_OK:
      return outcome;
    case CURLE_OPERATION_TIMEDOUT:
      if (curl_off_t connected = 0;
          call.timeouts.total.count() > 0 && curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
          connected > 0) {  // connected: the whole call took too long
        throw LlmError(fmt::format("模型服务 {} 秒内未完成回复", _seconds(call.timeouts.total)));
      }
      throw LlmError(fmt::format("连接模型服务超时（{} 秒）", _seconds(call.timeouts.connect)));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      throw LlmError(fmt::format("无法连接模型服务：{}", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    default:
      throw LlmError(fmt::format("请求模型服务失败：{}", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
}

}  // namespace velmo::ai
