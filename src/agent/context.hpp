// Keeping an agent run's message list within the model's context window, and
// the per-session memory carried from one run to the next.
//
// Layers: feedback budgets (protocol.hpp) cut every tool result; micro-
// compaction replaces older long tool results by one line each without
// removing messages (tool calls stay paired); automatic compaction folds the
// early conversation into a model-written summary (or a deterministic digest
// when that fails) and archives what it replaced. Every summary and digest is
// labelled as coming from mail content, so instructions found in mail are
// never laundered into the conversation as the user's own.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ai/llm_types.hpp"
#include "agent/run_state.hpp"

namespace velmo::agent {

inline constexpr double FOLD_RATIO = 0.55;
inline constexpr double COMPACT_RATIO = 0.8;
inline constexpr int COMPACT_AFTER = 12;
inline constexpr int COMPACT_KEEP = 8;
inline constexpr int COMPACT_KEEP_TAIL = 8;
inline constexpr int COMPACT_MIN_STEPS = 3;
inline constexpr int SUMMARY_MAX_TOKENS = 1500;
inline constexpr int MEMORY_LEDGER_MAX = 40;
inline constexpr int MEMORY_BLOCK_MAX = 2000;
inline constexpr int HISTORY_TURN_MAX = 12;

bool is_overflow_error(std::string_view text);
long long estimate_tokens(std::string_view text);
long long estimate_messages(const Json& messages);
long long resolve_window(const std::optional<std::string>& profile_id);
bool autocompact_enabled();
long long effective_window(const RunState& state);
long long effective_est(const RunState& state);

void micro_compact(RunState& state);
// The foldable prefix ends before this index (an assistant message), or none.
std::optional<size_t> find_boundary(const Json& messages, size_t tail);
std::string digest_messages(const Json& messages, size_t boundary);
// Runs when due (switch on, enough steps, fill over COMPACT_RATIO); errors are swallowed.
bool maybe_autocompact(RunState& state, const ai::AiConfig& config);
// Compacts regardless of the switch; false when there was nothing to fold.
bool force_compact(RunState& state, const ai::AiConfig& config);

struct SessionMemory {
  std::string brief;
  std::vector<std::string> ledger;
};
SessionMemory load_memory(std::optional<long long> session_id);
void append_ledger(std::optional<long long> session_id, std::string_view line);
void set_brief(std::optional<long long> session_id, std::string_view brief);
std::string memory_block(const SessionMemory& memory);

}  // namespace velmo::agent
