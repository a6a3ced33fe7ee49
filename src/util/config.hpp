// Configuration values of the installation: name, version, the per-user data
// directory and the directories of the program and its front end.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::config {

inline constexpr const char* APP_NAME = "Velmo";

// The version the build was made from ("0.0.0" when unknown).
std::string app_version();

// VELMO_DATA_DIR when set and not empty, else $XDG_DATA_HOME/Velmo (default
// ~/.local/share/Velmo, the home taken from the password database when HOME is
// unset). Resolved on every call and created with its parents. Throws
// std::runtime_error when no home can be found.
std::filesystem::path data_dir();
// Why the data directory must not be used, or nothing: it, a directory above
// it (other than root's) or an entry in it belongs to another user, who could
// then read the user's mail and secrets or swap the files Velmo writes.
std::optional<std::string> data_dir_problem(const std::filesystem::path& dir);
bool data_dir_overridden();
std::filesystem::path database_path();  // velmo.db in the data directory
std::filesystem::path secrets_path();   // secrets.json in the data directory
std::filesystem::path log_path();       // velmo.log in the data directory

// The source root when running from a source tree, else the directory of the
// running executable (links resolved).
std::filesystem::path install_dir();
// The source root, or empty when the program does not run from its source tree.
std::filesystem::path source_root();

// The built front end: frontend/dist under the source root, then `static` beside
// the executable, then ../share/velmo/static. Empty when none exists.
std::filesystem::path find_dist_dir();

}  // namespace velmo::config
