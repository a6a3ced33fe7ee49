// The page the launcher opens the browser on. The one-time ticket must not be
// in any command line: every local account can read /proc/*/cmdline and would
// redeem it first. So the ticket goes into an owner-only file that posts it to
// the service when the browser loads it, and the browser is handed only that
// file's address.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::cli {

inline constexpr const char* LAUNCH_PAGE_FILE = "velmo-launch.html";

// Writes <dir>/velmo-launch.html (0600) with a fresh ticket of `token` for the
// service at `base_url` and returns the page's file:// address.
std::string write_launch_page(const std::filesystem::path& dir, const std::string& base_url, std::string_view token);

}  // namespace velmo::cli
