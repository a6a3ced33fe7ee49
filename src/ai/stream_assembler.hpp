// Assembles a streamed chat completion from its chunks (the parsed `data` of
// each server-sent event): text pieces, tool calls gathered in slots by their
// index, the usage and the finish reason. Shared by the streamed text call and
// the streamed agent step; free of I/O so the fuzzer can drive it.
//
// Bounded: the kept text (content and argument fragments) may not exceed
// `max_kept_bytes` and at most MAX_TOOL_SLOTS calls are gathered; beyond that
// apply() raises LlmError. One assembler per stream, one thread.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "ai/llm_types.hpp"

namespace velmo::ai {

inline constexpr size_t MAX_TOOL_SLOTS = 128;

// A tool call's argument text as an object: an empty text is an empty object,
// and so is text that does not parse or parses to anything but an object.
Json parse_arguments_lenient(std::string_view text);

class StreamAssembler {
 public:
  explicit StreamAssembler(size_t max_kept_bytes = 8u << 20) : max_kept_bytes_(max_kept_bytes) {}

  // Handles the data of one event. Returns the text piece it carried (empty
  // when none). "[DONE]" marks the end; an unparsable chunk or one carrying an
  // `error` object raises LlmError.
  std::string apply(std::string_view data);
  // The same for a chunk that is already parsed.
  std::string apply_chunk(const Json& chunk);

  bool done() const { return done_; }
  bool usage_reported() const { return usage_reported_; }
  const Usage& usage() const { return usage_; }
  // The result so far: content, the calls in ascending index order, usage and
  // finish reason.
  StepResult result() const;

 private:
  struct Slot {
    std::string id;
    std::string name;
    std::string arguments;
  };
  void _keep(size_t more);

  size_t max_kept_bytes_;
  size_t kept_ = 0;
  std::string content_;
  std::map<long long, Slot> slots_;
  Usage usage_;
  bool usage_reported_ = false;
  std::string finish_reason_;
  bool done_ = false;
};

// The usage object of a response or chunk (missing or odd fields count 0).
Usage parse_usage(const Json& usage);
// The message of an `error` member of a response or chunk, as text.
std::string error_member_text(const Json& error);

}  // namespace velmo::ai
