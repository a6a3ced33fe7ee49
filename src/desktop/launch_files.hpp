// The texts the shortcut installers write: launch scripts, the freedesktop
// desktop entry, the macOS property list and the Windows PowerShell script.
// Pure functions, so every platform's texts are checked on any platform.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::desktop {

// The command a shortcut runs: the executable and its arguments.
struct LaunchTarget {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// 'text' for a POSIX shell; an embedded ' becomes '\''.
std::string shell_quote(std::string_view s);
// 'text' for PowerShell; an embedded ' is doubled.
std::string powershell_quote(std::string_view s);

// Linux wrapper: replaces itself with the target, appending its output to the log.
std::string linux_wrapper_script(const LaunchTarget& target, const std::filesystem::path& log_file);

// A desktop menu entry (the freedesktop .desktop file format, version 1.5) whose Exec runs
// `wrapper`. Throws std::invalid_argument for a path with a line break or
// control character, which no Exec value can carry.
std::string desktop_entry(const std::filesystem::path& wrapper);

// macOS launch script: starts the target in the background, forwards TERM and
// INT to it and waits, so the Dock keeps the bundle's icon while it runs.
// `url_file` (empty: none) is exported as VELMO_URL_FILE.
std::string macos_launch_script(const LaunchTarget& target, const std::filesystem::path& log_file,
                                const std::filesystem::path& url_file);
std::string macos_info_plist(std::string_view version);

// Windows: creates Velmo.lnk on the Desktop and in the Start-menu Programs
// folder and prints each created path.
std::string windows_install_script(const LaunchTarget& target, const std::filesystem::path& working_dir);
std::string windows_remove_script();

}  // namespace velmo::desktop
