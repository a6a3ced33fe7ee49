// Plain records of the model client: the resolved endpoint configuration, the
// sampling settings, time-outs, token usage, tool calls and the outcome of one
// streamed agent step, plus the client's error type. No behaviour lives here.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmo::ai {

// Time-outs of every model call. `idle` bounds each wait for the next byte in
// either direction (and the wait for the first one), not the whole call, so a
// long answer that keeps streaming never times out while a stalled one does.
// `total`, when not zero, bounds the whole call: work that holds other work
// up (the new-mail pipeline on a sync thread) stops a model that answers, but
// too slowly.
struct Timeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds idle{15000};
  std::chrono::milliseconds total{0};
};

// The three values a call needs, resolved from an AI profile by the caller.
struct AiConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // none: the bearer token "EMPTY" is sent
  Timeouts timeouts{};                 // tests shorten them
};

struct Sampling {
  int max_tokens = 2000;
  double temperature = 0.3;
};

// Token usage as the endpoint reported it; zeros when it reported none.
struct Usage {
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
};

// A tool call of the model, normalised: `arguments` is always a JSON object.
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

// What one streamed agent step produced once its stream ended.
struct StepResult {
  std::string content;  // every text piece joined
  std::vector<ToolCall> tool_calls;  // in ascending index order
  Usage usage;
  std::string finish_reason;  // the last non-empty one; empty when none was sent
};

// A failed model call: transport errors, time-outs, refused or unusable answers.
// `status` is the HTTP status of a non-success answer and 0 for everything else,
// so callers can tell an endpoint that refused a request shape (400/404/422)
// from one that could not be reached.
class LlmError : public std::runtime_error {
 public:
  LlmError(std::string message, long status = 0) : std::runtime_error(std::move(message)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

}  // namespace velmo::ai
