// The state of one agent run, as the loop, the protocol and the context
// management share it. Stored in agent_runs after every step (run_store.hpp).
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmo::agent {

inline constexpr long long DEFAULT_CONTEXT_WINDOW = 1000000;

struct RunState {
  std::optional<long long> session_id;
  std::vector<long long> account_ids;  // first = primary account
  std::string mode;                    // "approval" or "auto"
  std::optional<std::string> profile_id;
  std::string origin = "ui";
  std::optional<long long> api_key_id;  // the key that started the run (origin "api")
  Json messages = Json::array();  // first is always the system message
  int steps = 0;
  double budget_used_s = 0.0;
  bool native = true;
  long long daily_sends = 0;
  long long daily_actions = 0;
  Json pending;  // null: nothing pending
  std::optional<std::set<std::string>> allowed;
  long long run_id = 0;
  std::string status = "running";
  long long window = DEFAULT_CONTEXT_WINDOW;
  long long last_prompt_tokens = 0;
  double token_ratio = 1.0;
  std::optional<long long> emergency_window;

  long long primary() const { return account_ids.empty() ? 0 : account_ids.front(); }
};

}  // namespace velmo::agent
