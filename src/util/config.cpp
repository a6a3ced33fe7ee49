// Configuration values. Nothing here is cached: the data directory follows the
// environment at every call, so tests and the settings page see changes at once.
#include "util/config.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace velmo::config {
namespace {

std::filesystem::path _exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace

bool data_dir_overridden() {
  const char* v = std::getenv("VELMO_DATA_DIR");
  return v && *v;
}

std::filesystem::path data_dir() {
  std::filesystem::path dir;
  if (const char* v = std::getenv("VELMO_DATA_DIR"); v && *v) {
    dir = v;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / APP_NAME;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / APP_NAME;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path database_path() { return data_dir() / "velmo.db"; }
std::filesystem::path secrets_path() { return data_dir() / "secrets.json"; }
std::filesystem::path log_path() { return data_dir() / "velmo.log"; }

std::filesystem::path source_root() {
#ifdef VELMO_SOURCE_ROOT
  std::filesystem::path root = VELMO_SOURCE_ROOT;
  std::error_code ec;
  // The project's metadata file marks the source tree; a binary copied elsewhere
  // whose build tree is gone runs as an installed program.
  if (!root.empty() && std::filesystem::is_regular_file(root / "CMakeLists.txt", ec) &&
      std::filesystem::is_directory(root / "src", ec)) {
    return root;
  }
#endif
  return {};
}

std::filesystem::path install_dir() {
  auto root = source_root();
  return root.empty() ? _exe_dir() : root;
}

std::filesystem::path find_dist_dir() {
  std::error_code ec;
  std::vector<std::filesystem::path> candidates;
  if (auto root = source_root(); !root.empty()) candidates.push_back(root / "frontend" / "dist");
  auto exe = _exe_dir();
  candidates.push_back(exe / "static");
  candidates.push_back(exe.parent_path() / "share" / "velmo" / "static");
  for (const auto& c : candidates) {
    if (std::filesystem::is_directory(c, ec)) return c;
  }
  return {};
}

}  // namespace velmo::config
