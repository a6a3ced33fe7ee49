// Fuzzes the event-stream parser and the chunk assembler together, the way a
// model endpoint's bytes reach them. The first input byte seeds how the rest is
// cut into network reads; the events must not depend on the cuts, and whatever
// the bytes, assembly ends in tool calls whose arguments are JSON objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/sse_parser.hpp"
#include "ai/stream_assembler.hpp"

using namespace velmo::ai;

namespace {

constexpr size_t MAX_EVENT = 4096;

// The events of the stream fed in pieces of the given sizes (cycled); false
// when the parser refused an overlong line or event.
bool events_of(std::string_view stream, const std::vector<size_t>& cuts, std::vector<std::string>& out) {
  SseParser parser(MAX_EVENT);
  auto on = [&](std::string_view data) {
    out.emplace_back(data);
    return true;
  };
  try {
    size_t i = 0, k = 0;
    while (i < stream.size()) {
      size_t n = cuts.empty() ? stream.size() : cuts[k++ % cuts.size()];
      parser.feed(stream.substr(i, n), on);
      i += n;
    }
    parser.finish(on);
  } catch (const SseOverflow&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<size_t> cuts;
  for (uint32_t seed = data[0] + 1u; cuts.size() < 16;) {
    seed = seed * 1103515245u + 12345u;
    cuts.push_back(1 + (seed >> 16) % 13);
  }

  std::vector<std::string> whole, split;
  bool whole_ok = events_of(stream, {}, whole);
  bool split_ok = events_of(stream, cuts, split);
  if (whole_ok && split_ok && whole != split) abort();

  StreamAssembler assembler(1u << 16);
  std::string content;
  try {
    for (const auto& event : whole) content += assembler.apply(event);
  } catch (const LlmError&) {
    return 0;
  }
  StepResult result = assembler.result();
  if (result.content != content) abort();
  if (result.tool_calls.size() > MAX_TOOL_SLOTS) abort();
  for (const auto& call : result.tool_calls) {
    if (!call.arguments.is_object() || call.id.empty()) abort();
  }
  return 0;
}
