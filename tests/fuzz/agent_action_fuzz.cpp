// Fuzzes what a hostile model controls on its way into the agent: answer text
// read as an action (JSON, code fences, salvaged call markup), tool arguments
// normalised for every tool of the catalogue, and results cut to their
// feedback budget. Whatever the bytes: an action names a tool and carries an
// object, normalisation gives an object or an argument problem, feedback stays
// within its budget, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/context.hpp"
#include "agent/protocol.hpp"
#include "agent/registry.hpp"
#include "util/text.hpp"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto action = agent::parse_action(text)) {
    if (action->tool.empty() || !action->args.is_object()) std::abort();
  }
  (void)agent::has_call_markup(text);
  (void)agent::estimate_tokens(text);
  (void)agent::is_overflow_error(text);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  for (const auto& tool : agent::tools()) {
    try {
      Json out = agent::normalize_args(tool.name, *parsed);
      if (!out.is_object()) std::abort();
    } catch (const agent::ArgumentProblem&) {
    }
  }
  for (const char* tool : {"read_email", "search_emails"}) {
    std::string fb = agent::feedback_text(*parsed, tool);
    size_t budget = std::string_view(tool) == "read_email" ? 4000 : agent::FEEDBACK_MAX;
    if (text::utf8_length(fb) > budget + 60) std::abort();
  }
  return 0;
}
