// The update check: compares the newest published release with the running
// version at most once in 24 hours (unless forced), caches the answer in the
// setting `update_check_state` and leaves one "update" notification per new
// version. A disabled check makes no request. Network failures and bad answers
// keep the cached state; the next call tries again.
#pragma once
#include <string>

#include "util/json.hpp"

namespace velmo::update {

inline constexpr const char* CHECK_STATE_SETTING = "update_check_state";
inline constexpr long long CHECK_INTERVAL_SECONDS = 24 * 3600;

// {"enabled", "current_version", "latest_version", "is_newer", "release_url", "checked_at"}
Json get_check_state(bool force = false);

// Turns the notification of `tag` into "ready, restart to finish" (inserting it
// when there is none).
void notify_ready(const std::string& tag);

// Deletes "update" notifications for versions not newer than the running one.
void remove_stale_update_notifications();

}  // namespace velmo::update
