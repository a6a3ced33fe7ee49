// The per-platform shortcut installers behind desktop/shortcut.hpp. Each
// writes only under the user's own directories, returns the created paths in
// a fixed order and throws on failure. The Linux one is what this program runs
// on; the macOS and Windows ones are built everywhere so their logic compiles,
// and run on their own platform.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/launch_files.hpp"

namespace velmo::desktop {

struct InstallContext {
  LaunchTarget target;               // the program with --idle-exit
  std::filesystem::path data_dir;    // Velmo's data directory
  std::string version;               // the running version
};

// The user's data home: $XDG_DATA_HOME when absolute, else ~/.local/share;
// nothing when neither can be found (no home directory).
std::optional<std::filesystem::path> xdg_data_home();
// A data file shipped with the program (icons, the macOS stub), or nothing.
std::optional<std::filesystem::path> find_asset(const std::string& name);

// Desktop entry, icon, wrapper.
std::vector<std::filesystem::path> install_linux(const InstallContext& ctx);
void clean_linux_defaults();

// The bundle ~/Applications/Velmo.app.
std::vector<std::filesystem::path> install_macos(const InstallContext& ctx);
void clean_macos_defaults();

// Velmo.lnk on the Desktop and in the Start-menu Programs folder.
std::vector<std::filesystem::path> install_windows(const InstallContext& ctx);
void clean_windows_defaults();

}  // namespace velmo::desktop
