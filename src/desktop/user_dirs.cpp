// Where per-user desktop files go, and where the program's own data files are.
#include <cstdlib>

#include "desktop/installers.hpp"
#include "util/config.hpp"

namespace velmo::desktop {

// Works out directories from the environment and the program's location without creating them. A
// variable counts only when it starts with a slash, so an empty or relative value falls through to
// the next choice.
std::optional<std::filesystem::path> xdg_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_asset(const std::string& name) {
  std::vector<std::filesystem::path> dirs;
  if (auto root = config::source_root(); !root.empty()) dirs.push_back(root / "assets");
  auto exe_dir = config::install_dir();
  dirs.push_back(exe_dir / "assets");
  dirs.push_back(exe_dir.parent_path() / "share" / "velmo" / "assets");
  std::error_code ec;
  // The first match wins, source tree before installation. With exe_dir /opt/bin the last
  // candidate is /opt/share/velmo/assets.
  for (const auto& d : dirs) {
    if (std::filesystem::is_regular_file(d / name, ec)) return d / name;
  }
  return std::nullopt;
}

}  // namespace velmo::desktop
