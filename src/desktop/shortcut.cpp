// Shortcut status, installation and removal, with the marker file that records
// what was installed.
#include "desktop/shortcut.hpp"

#include <nlohmann/json.hpp>

#include "desktop/installers.hpp"
#include "update/channel.hpp"
#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace velmo::desktop {
namespace fs = std::filesystem;
namespace {

#if defined(_WIN32)
// Installs, checks and removes the desktop shortcut, with the platform's code chosen at compile
// time. The marker file is what the three public functions share. install_shortcut runs the
// platform installer and writes the marker from the paths it returns; get_shortcut_status reads
// the marker and looks for those paths on disk; remove_shortcut deletes the listed paths that pass
// _ours, then runs the platform's own cleanup and drops the marker.
constexpr const char* PLATFORM = "win32";
#elif defined(__APPLE__)
constexpr const char* PLATFORM = "darwin";
#else
constexpr const char* PLATFORM = "linux";
#endif

fs::path _marker_path() { return config::data_dir() / MARKER_FILE; }

// The marker object, or nothing when missing, unreadable or not an object.
std::optional<Json> _read_marker() {
  auto content = fsutil::read_file(_marker_path());
  if (!content) return std::nullopt;
  auto parsed = parse_json(*content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::vector<std::string> _marker_paths(const Json& marker) {
  std::vector<std::string> out;
  auto it = marker.find("paths");
  if (it == marker.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    // Entries that are not strings, or are empty, are skipped one by one, so a partly damaged
    // marker still yields its usable paths.
    if (p.is_string() && !p.get<std::string>().empty()) out.push_back(p.get<std::string>());
  }
  return out;
}

// Only files with the names the installers create are deleted, whatever the
// marker says: it is a file in the data directory, not an order to delete.
bool _ours(const fs::path& p) {
  static const char* const names[] = {"velmo.desktop", "velmo.png", "velmo.sh", "Velmo.app", "Velmo.lnk"};
  std::string name = p.filename().string();
  for (const char* n : names) {
    // A relative path is refused even with a matching name, because it would resolve against
    // whatever the current directory is.
    if (name == n) return p.is_absolute();
  }
  return false;
}

std::vector<fs::path> _install_here(const InstallContext& ctx) {
#if defined(_WIN32)
  return install_windows(ctx);
#elif defined(__APPLE__)
  return install_macos(ctx);
#else
  return install_linux(ctx);
#endif
}

void _clean_defaults() {
#if defined(_WIN32)
  clean_windows_defaults();
#elif defined(__APPLE__)
  clean_macos_defaults();
#else
  clean_linux_defaults();
#endif
}

}  // namespace

Json get_shortcut_status() {
  auto marker = _read_marker();
  std::vector<std::string> paths = marker ? _marker_paths(*marker) : std::vector<std::string>{};
  // No marker or an empty list counts as unhealthy; otherwise a single missing path is enough to
  // turn this false.
  bool healthy = !paths.empty();
  std::error_code ec;
  for (const auto& p : paths) {
    // With the error code, a path that cannot be examined counts as missing instead of throwing
    // out of the status call.
    if (!fs::exists(fs::path(p), ec)) healthy = false;
  }
  Json installed_at = nullptr;
  if (marker) {
    if (auto it = marker->find("installed_at"); it != marker->end() && it->is_string()) installed_at = *it;
  }
  return Json{{"installed", marker.has_value() && healthy},
              {"healthy", healthy},
              {"paths", paths},
              {"channel", update::detect_channel()},
              {"platform", PLATFORM},
              {"installed_at", installed_at}};
}

Json install_shortcut() {
  try {
    InstallContext ctx;
    ctx.target = {update::running_executable(), {"--idle-exit"}};
    // Tested before the installer runs, so that no shortcut with an empty command is created.
    if (ctx.target.program.empty()) throw std::runtime_error("找不到正在运行的程序文件");
    ctx.data_dir = config::data_dir();
    ctx.version = config::app_version();
    std::vector<fs::path> created = _install_here(ctx);
    Json paths = Json::array();
    for (const auto& p : created) paths.push_back(p.string());
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    Json marker{{"installed_at", timeutil::format_iso_utc(now)}, {"channel", update::detect_channel()}, {"paths", paths}};
    // Comes after the installer, so when that throws, the marker of an earlier installation stays
    // as it was.
    fsutil::write_file_atomic(_marker_path(), dump_json(marker, 2));
    return Json{{"ok", true}, {"paths", paths}, {"error", nullptr}};
  } catch (const fs::filesystem_error& e) {
    // The handlers go from narrow to wide: filesystem_error derives from system_error, and that
    // from std::exception. In another order the wider one would catch first and the message would
    // lose its prefix.
    return Json{{"ok", false}, {"paths", Json::array()}, {"error", std::string("文件错误: ") + e.what()}};
  } catch (const std::system_error& e) {
    return Json{{"ok", false}, {"paths", Json::array()}, {"error", std::string("系统错误: ") + e.what()}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"paths", Json::array()}, {"error", std::string("安装失败: ") + e.what()}};
  }
}

Json remove_shortcut() {
  Json removed = Json::array();
  if (auto marker = _read_marker()) {
    for (const auto& text : _marker_paths(*marker)) {
      fs::path p(text);
      if (!_ours(p)) continue;
      std::error_code ec;
      // symlink_status looks at the entry itself, so a Velmo.app that is a link to a directory
      // takes the other branch, where only the link is deleted.
      if (p.filename() == "Velmo.app" && fs::is_directory(fs::symlink_status(p, ec))) {
        fs::remove_all(p, ec);
      } else {
        fs::remove(p, ec);
      }
      // A path that could not be deleted is left out of the result, and the loop goes on.
      if (!ec) removed.push_back(text);
    }
  }
  // Runs without a marker too, so a lost record does not prevent the cleanup.
  _clean_defaults();
  std::error_code ec;
  fs::remove(_marker_path(), ec);
  return Json{{"ok", true}, {"paths", removed}, {"error", nullptr}};
}

}  // namespace velmo::desktop
