// Configuration values. Nothing here is cached: the data directory follows the
// environment at every call, so tests and the settings page see changes at once.
#include "util/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmo::config {
namespace {

std::filesystem::path _exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// The account's home: $HOME when it is an absolute path, else the password
// database's entry. Never a shared directory such as /tmp, where another user
// could create the data directory first and keep owning it.
std::filesystem::path _home() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  throw std::runtime_error("无法确定当前用户的主目录：请设置 HOME 或 VELMO_DATA_DIR");
}

std::string _owner_text(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return std::string(found->pw_name) + "（uid " + std::to_string(uid) + "）";
  }
  return "uid " + std::to_string(uid);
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
    dir = _home() / ".local" / "share" / APP_NAME;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::optional<std::string> data_dir_problem(const std::filesystem::path& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "无法访问数据目录 " + dir.string();
  if (!S_ISDIR(st.st_mode)) return "数据目录 " + dir.string() + " 不是目录";
  if (st.st_uid != me) {
    return "数据目录 " + dir.string() + " 属于其他用户 " + _owner_text(st.st_uid) +
           "，Velmo 拒绝使用：对方可以读取或替换其中的文件。请删除它，或用 VELMO_DATA_DIR 指定你自己的目录";
  }
  // A directory above that another user owns lets that user rename the data
  // directory away and put their own in its place. Root's and our own are fine.
  std::error_code ec;
  auto real = std::filesystem::canonical(dir, ec);
  if (!ec) {
    for (auto up = real.parent_path(); !up.empty(); up = up.parent_path()) {
      struct stat parent {};
      if (::stat(up.c_str(), &parent) == 0 && parent.st_uid != me && parent.st_uid != 0) {
        return "数据目录所在的 " + up.string() + " 属于其他用户 " + _owner_text(parent.st_uid) +
               "，对方可以替换数据目录，Velmo 拒绝使用。请用 VELMO_DATA_DIR 指定你自己的目录";
      }
      if (up == up.root_path()) break;
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat file {};
    if (::lstat(entry.path().c_str(), &file) != 0) continue;
    if (file.st_uid != me) {
      return "数据目录中的 " + entry.path().filename().string() + " 属于其他用户 " + _owner_text(file.st_uid) +
             "，Velmo 拒绝使用此数据目录。请检查后删除该文件";
    }
  }
  return std::nullopt;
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
