// The HTTP exchange under the model client: one libcurl request to an
// OpenAI-compatible endpoint with a bearer key, the connect time-out, an idle
// time-out on every wait for data in either direction, no redirects, no retries,
// only http and https. A non-success status becomes an LlmError that carries
// the status and an excerpt of the endpoint's answer.
//
// Blocking; any thread (each call owns its handle).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/llm_types.hpp"

namespace velmo::ai {

inline constexpr size_t MAX_REPLY_BYTES = 8u << 20;         // a whole one-shot answer or model list
inline constexpr size_t MAX_STREAM_BYTES = 64u << 20;       // everything one stream may send
inline constexpr size_t MAX_ERROR_BODY_BYTES = 64u << 10;   // what is read of a refusal

struct HttpCall {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::string body;             // JSON text (POST)
  std::optional<std::string> api_key;
  bool event_stream = false;    // asks for text/event-stream
  Timeouts timeouts;
  size_t max_body = MAX_REPLY_BYTES;
};

struct HttpOutcome {
  long status = 0;
  std::string content_type;  // lower case, parameters removed
};

// Receives the body of a 2xx answer as it arrives. Return false to stop reading
// (not an error). Exceptions thrown here end the call and reach the caller.
using BodyFn = std::function<bool(std::string_view bytes)>;
// Called once with the status and media type of a 2xx answer, before its first
// body bytes; may throw like BodyFn.
using HeadFn = std::function<void(const HttpOutcome& head)>;

// Performs the call; throws LlmError on transport errors, time-outs, a body over
// `max_body`, and statuses outside 200-299.
HttpOutcome perform(const HttpCall& call, const BodyFn& on_body, const HeadFn& on_head = nullptr);

// The endpoint's URL for a resource: the base URL without trailing slashes,
// then "/" and the resource ("chat/completions", "models"). Like other
// OpenAI-compatible clients, nothing else is added: a base URL of
// "https://host/v1" gives "https://host/v1/chat/completions".
std::string endpoint_url(std::string_view base_url, std::string_view resource);

}  // namespace velmo::ai
