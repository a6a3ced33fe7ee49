// Framing and headers of the AI routes' server-sent event answers.
#include "api/event_stream.hpp"

#include <nlohmann/json.hpp>

#include "ai/profiles.hpp"

namespace velmo::api {

// Sets up a response whose body is produced later, and supplies the frame text and model name that
// go with it.
void event_stream(http::Response& res, std::function<void(http::StreamSink&)> produce) {
  res.status = 200;
  res.content_type = "text/event-stream";
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  res.stream = std::move(produce);
}

std::string sse_frame(const Json& data) { return "data: " + dump_json(data) + "\n\n"; }

std::string profile_model_name(const std::optional<std::string>& profile_id) {
  try {
    return ai::resolve(profile_id).value("model", std::string());
  } catch (const std::exception&) {
    // A failed lookup yields an empty name, so it cannot stop the caller's own work.
    return {};
  }
}

}  // namespace velmo::api
