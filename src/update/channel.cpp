// Release channel detection from the executable's path segments.
#include "update/channel.hpp"

#include <mutex>

#include "util/config.hpp"
#include "util/text.hpp"

namespace velmo::update {
namespace {

// Path segments, lower-cased, with backslashes counted as separators too.
std::vector<std::string> _segments(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(text::lower_ascii(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(text::lower_ascii(cur));
  return out;
}

bool _inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::filesystem::path running_executable() {
  // Read once: after an update's swap the kernel names the running image by
  // its ".old" name, while the restart must start the file now at the old path.
  static const std::filesystem::path exe = [] {
    std::error_code ec;
    auto p = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
  }();
  return exe;
}

std::string channel_for_path(const std::filesystem::path& exe, const std::filesystem::path& source_root) {
  for (const auto& seg : _segments(exe.string())) {
    if (seg == "cellar" || seg == "homebrew" || seg == "linuxbrew") return "brew";
    if (seg == "winget") return "winget";
  }
  // A build in its checkout is replaced by the next build, not by a download.
  if (!source_root.empty() && _inside(exe, source_root)) return "source";
  return "binary";
}

const std::string& detect_channel() {
  static std::once_flag once;
  static std::string channel;
  std::call_once(once, [] { channel = channel_for_path(running_executable(), config::source_root()); });
  return channel;
}

bool can_self_update(const std::string& channel) { return channel == "binary"; }

std::optional<std::string> upgrade_hint(const std::string& channel) {
  if (channel == "brew") return "brew upgrade velmo";
  if (channel == "winget") return "winget upgrade --id Velmo.Velmo";
  if (channel == "source") return "git pull && cmake --build build";
  return std::nullopt;
}

}  // namespace velmo::update
