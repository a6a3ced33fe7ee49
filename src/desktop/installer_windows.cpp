// Windows: Velmo.lnk on the user's Desktop and in the Start-menu Programs
// folder, made by a PowerShell script through the WScript.Shell object.
#include <fmt/format.h>

#include <stdexcept>

#include "desktop/installers.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velmo::desktop {
namespace fs = std::filesystem;
namespace {

constexpr auto PS_LIMIT = std::chrono::seconds(30);

// Runs `script` from a temporary .ps1 (UTF-8 with a byte-order mark, which
// Windows PowerShell needs to read non-ASCII text) that is deleted afterwards.
std::optional<std::string> _run_powershell(const fs::path& dir, const std::string& script) {
  fs::path file = dir / "velmo-shortcut.ps1";
  fsutil::write_file_atomic(file, "\xEF\xBB\xBF" + script, 0600);
  auto out = process::run_capture({"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                   "-ExecutionPolicy", "Bypass", "-File", file.string()},
                                  PS_LIMIT);
  std::error_code ec;
  fs::remove(file, ec);
  return out;
}

}  // namespace

std::vector<fs::path> install_windows(const InstallContext& ctx) {
  auto out = _run_powershell(ctx.data_dir, windows_install_script(ctx.target, ctx.data_dir));
  if (!out) throw std::runtime_error("PowerShell 执行失败");
  std::vector<fs::path> paths;
  for (const auto& line : text::split(*out, '\n')) {
    std::string p(text::trim(line));
    if (p.size() > 4 && text::lower_ascii(p.substr(p.size() - 4)) == ".lnk") paths.emplace_back(p);
  }
  if (paths.empty()) throw std::runtime_error("快捷方式创建结果异常：" + text::utf8_prefix(*out, 200));
  return paths;
}

void clean_windows_defaults() {
  try {
    _run_powershell(fs::temp_directory_path(), windows_remove_script());
  } catch (...) {
  }
}

}  // namespace velmo::desktop
