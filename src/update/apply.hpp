// The self-update: download the release asset of this platform, check its
// SHA-256 digest, swap it in for the running executable and restart on the
// same port. Only the "binary" channel updates itself; the others get the
// command to run. One worker at a time, on a detached thread; its progress and
// outcome live in the setting `update_apply_state` (update/apply_state.hpp).
//
//   idle -> downloading -> verifying -> ready (restart pending) -> idle after the restart
//   any step -> failed (a new start from failed is allowed)
//
// Downloaded bytes are never executed or put in place before their digest
// matched the one the feed published; a release without a digest is refused.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmo::update {

// The asset name of this platform ("velmo-linux-x64"), or nothing where no
// build is published.
std::optional<std::string> platform_asset_name();

// {"channel", "can_self_update", "upgrade_hint", "phase", "progress", "error",
//  "staged_version", "current_version", "updated_at"}
Json get_apply_state();

// {"ok": false, "error"}, {"ok": true, "already_running": true} or {"ok": true}.
Json start_apply();

// Runs the download and swap on the calling thread (start_apply's worker
// passes the running executable; tests pass a file of their own).
void run_apply_worker(const std::filesystem::path& exe);

// Starts the executable again with `--wait-port {port}` (port 0 means 8720;
// it opens the browser on its launch page) and calls `exit_process` 0.5 s later. {"ok": true, "restarting":
// true}, or {"ok": false, "error"} when the new process could not be started.
Json restart_app(int port, std::function<void()> exit_process);

// When checks and automatic updates are on and the channel updates itself:
// the daily check, and a start when it reports a newer version. Never throws.
void auto_update_tick();

}  // namespace velmo::update
