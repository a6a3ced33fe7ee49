// The agent run loop: a run alternates model calls and tool calls until the
// model answers without calls, or pauses (approval, a clarifying question, the
// step or time budget). A paused run lives in agent_runs and continues later
// with resume_stream, also after a restart; each continuation is a new leg
// with a fresh budget.
//
//   run_stream ──> running ──final answer / daily limit──> done
//                     │ ──model error, 3rd empty answer──> failed
//                     │ ──write needs approval──> waiting_approval ─┐
//                     │ ──ask_user──> waiting_input ───────────────┤ resume_stream
//                     │ ──25 steps──> paused_max_steps ────────────┤   ──> running
//                     │ ──180 s model time──> paused_budget ───────┘
//                     └ consumer gone (any time) ──> cancelled
//
// Events go to the sink as they happen; the sink returns false when its
// consumer has gone, and the run is then saved "cancelled" at once. Every leg
// that is not abandoned ends with exactly one {"type": "done"}. Nothing
// raises out of run_stream or resume_stream.
//
// The leg runs on the calling thread; a batch of read calls in one step runs
// on up to four short-lived worker threads.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmo::agent {

inline constexpr int MAX_STEPS = 25;
inline constexpr double TIME_BUDGET_S = 180.0;
inline constexpr int PARALLEL_READS_MAX = 4;

// Tools of unattended scheduled runs.
const std::set<std::string>& scheduler_allowed();

using EventSink = std::function<bool(const Json& event)>;
// Seconds on a monotonic clock; the time budget counts model calls by it.
// Empty: the steady clock. Tests pass one that runs fast.
using ModelClock = std::function<double()>;

struct RunRequest {
  std::string question;
  Json history = Json::array();  // [{role, content}], used only without a session
  std::optional<long long> session_id;
  std::vector<long long> account_ids;
  std::string mode = "approval";
  std::optional<std::string> profile_id;
  std::string origin = "ui";
  std::optional<long long> api_key_id;  // the key that started the run (origin "api")
  std::optional<std::set<std::string>> allowed_tools;
};

void run_stream(const RunRequest& request, const EventSink& sink, const ModelClock& clock = {});
void resume_stream(long long run_id, const std::optional<std::string>& answer, const EventSink& sink,
                   const ModelClock& clock = {});

}  // namespace velmo::agent
