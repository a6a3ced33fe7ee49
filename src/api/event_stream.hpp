// Server-sent event answers shared by the AI routes (the agent's event stream
// and the assistant's text streams): the content type and headers that keep
// proxies and browsers from buffering, the frame format, and the model name
// stored with an assistant message.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "util/json.hpp"

namespace velmo::api {

inline constexpr std::string_view SSE_DONE = "data: [DONE]\n\n";

// Makes `res` a 200 event stream whose body `produce` writes on the worker
// thread after the handler returned.
void event_stream(http::Response& res, std::function<void(http::StreamSink&)> produce);

// "data: " + the JSON (non-ASCII written as it is) + a blank line. JSON text
// never holds a raw line break, so no value can end a frame early.
std::string sse_frame(const Json& data);

// The model name of the profile a call used (the active one when none is
// named), or empty when no profile resolves.
std::string profile_model_name(const std::optional<std::string>& profile_id);

}  // namespace velmo::api
