// How the agent talks to the model: the system prompt, native function
// calling with the switch to a JSON fallback protocol when an endpoint turns
// tool declarations away (remembered per endpoint and model), parsing actions
// written as text (and salvaging calls printed as markup), recording calls and
// feeding results back within their budgets, and one-line result summaries.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_types.hpp"
#include "agent/run_state.hpp"

namespace velmo::agent {

inline constexpr int AGENT_MAX_TOKENS = 8192;
inline constexpr size_t FEEDBACK_MAX = 1200;

std::string build_system_prompt(const std::vector<long long>& scope, bool native,
                                const std::optional<std::set<std::string>>& allowed);
std::string long_term_memory_block();
std::string skills_block();

bool native_supported(std::string_view base_url, std::string_view model);
void store_native_unsupported(std::string_view base_url, std::string_view model);

struct Action {
  std::string tool;
  Json args = Json::object();
};
std::optional<Action> parse_action(std::string_view text);
// True when the text contains tool-call markup.
bool has_call_markup(std::string_view text);

struct StepOutcome {
  std::string mode;  // "native" or "json"
  std::string content;
  std::vector<ai::ToolCall> calls;
  ai::Usage usage;
  bool abandoned = false;  // the piece consumer went away mid-stream
};
// Receives each text piece (native mode); false abandons the call.
using PieceSink = std::function<bool(std::string_view)>;
// One model call of the loop; may switch the run to the fallback protocol.
StepOutcome model_step(RunState& state, const Json& tools, std::string_view tool_choice, const ai::AiConfig& config,
                       const PieceSink& on_piece);

void record_calls(RunState& state, std::string_view mode, std::string_view content, std::vector<ai::ToolCall>& calls);
void feed_back(RunState& state, std::string_view mode, const ai::ToolCall& call, const Json& result,
               std::string_view summary, bool ok, std::string_view hint);
std::string feedback_text(const Json& result, std::string_view tool);
// JSON text with ", " and ": " separators, non-ASCII unescaped.
std::string spaced_json(const Json& value);

}  // namespace velmo::agent
