// Storing and loading agent runs (table agent_runs). A run is rewritten after
// every step, so a restart loses at most the step in progress and a paused run
// continues exactly where it stopped.
#pragma once
#include <optional>
#include <string>

#include "agent/run_state.hpp"

namespace velmo::agent {

// Inserts the run when it has no id yet (setting run_id), else updates it;
// sets state.status. Saving "done", "failed" or "cancelled" drops the run's
// in-memory failed-write count.
void save_run(RunState& state, const std::string& status);
// The stored run, or nothing when it is missing or its JSON cannot be read.
std::optional<RunState> load_run(long long run_id);

}  // namespace velmo::agent
