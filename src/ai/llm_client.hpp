// The client through which every model call of the service goes. It speaks the
// OpenAI-compatible chat-completions protocol in three shapes: one-shot text,
// streamed text, and one streamed agent step with tool calling; plus the
// connection test and the model listing of the settings page.
//
// Stateless: every call builds its own HTTP handle from the AiConfig the
// caller resolved, so calls run side by side on any threads. Errors (transport,
// time-outs, refusals with their HTTP status, unusable answers) are raised as
// LlmError unchanged; only test_connection and list_models never raise. The
// client retries nothing except a streamed request that failed before its
// stream began, which is sent once more without `stream_options` (older local
// servers refuse the field).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_types.hpp"

namespace velmo::ai {

struct ChatReply {
  std::string text;  // empty when the answer had no content
  Usage usage;
};

// One system and one user message.
ChatReply chat(const AiConfig& config, std::string_view system, std::string_view user, Sampling sampling = {});
// `messages`: a JSON array of {role, content, ...} objects, sent unchanged.
ChatReply chat_messages(const AiConfig& config, const Json& messages, Sampling sampling = {});

// Receives each non-empty text piece as it arrives; return false to abandon
// the stream (the call then returns quietly).
using PieceFn = std::function<bool(std::string_view piece)>;

// Streams the answer's text. `usage`, when given, is filled as soon as the
// endpoint reports usage (it stays zero when the endpoint never does).
// Returns false when the consumer abandoned the stream, true when it ended.
bool iter_deltas(const AiConfig& config, const Json& messages, const PieceFn& on_piece, Usage* usage = nullptr,
                 Sampling sampling = {});

// Receives {"type": "text_delta", "delta": piece} for each text piece; return
// false to abandon the step (the result then holds what arrived so far).
using StepEventFn = std::function<bool(const Json& event)>;

// One streamed agent step. `tools`: declarations {name, description,
// parameters}, sent as {"type": "function", "function": declaration} and left
// out when empty. `tool_choice` is sent only with tools and only when it is
// not "auto" (some endpoints refuse the field).
StepResult iter_chat_step(const AiConfig& config, const Json& messages, const Json& tools,
                          std::string_view tool_choice, const StepEventFn& on_event, Sampling sampling = {});

// The error text with a hint appended when it looks like an authentication
// failure; other texts unchanged.
std::string friendly_error(std::string_view error);

// One "pong" round trip; never raises. {ok, model, reply, latency_ms, error}.
Json test_connection(const AiConfig& config);

struct ModelList {
  bool ok = false;
  std::vector<std::string> models;  // distinct ids, ascending
  std::string error;                // friendly text when !ok
};
// GET {base}/models; never raises.
ModelList list_models(const AiConfig& config);

}  // namespace velmo::ai
