// The self-update's state, kept in the setting `update_apply_state` so that it
// survives restarts. Fields: phase ("idle", "downloading", "verifying",
// "ready", "failed"), progress 0..100, error, staged_version (numbers only,
// waiting for a restart), pending_version (the tag being installed), digest
// (the asset's published "sha256:..."), updated_at (stamped on every write).
#pragma once
#include <string>

#include "util/json.hpp"

namespace velmo::update {

inline constexpr const char* APPLY_STATE_SETTING = "update_apply_state";

// The stored object (empty when none or not an object).
Json read_apply_state();
// Merges `fields` into the stored object and stamps updated_at.
void merge_apply_state(const Json& fields);

// A text member of `obj`, or "" when absent or not text.
std::string text_field(const Json& obj, const char* key);

// Phases during which a worker is (or was, before the process died) at work.
bool phase_in_progress(const std::string& phase);

// A "ready" state whose staged version is already running is settled to
// "idle" and stale update notifications are removed.
void settle_stale_ready();

}  // namespace velmo::update
