// macOS: an application bundle in the user's own Applications folder, holding
// the launch script (or the native stub with the script beside it), the
// property list and the icon, registered with LaunchServices.
#include <cstdlib>
#include <stdexcept>

#include "desktop/installers.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace velmo::desktop {
namespace fs = std::filesystem;
namespace {

fs::path _bundle() {
  const char* home = std::getenv("HOME");
  // A relative HOME is refused as well, since the bundle would otherwise land under the current
  // working directory.
  if (!home || home[0] != '/') throw std::runtime_error("找不到用户目录（HOME 未设置）");
  return fs::path(home) / "Applications" / "Velmo.app";
}

}  // namespace

std::vector<fs::path> install_macos(const InstallContext& ctx) {
  fs::path app = _bundle();
  fs::path macos = app / "Contents" / "MacOS";
  fs::path resources = app / "Contents" / "Resources";
  fs::create_directories(macos);
  fs::create_directories(resources);
  std::string script =
      macos_launch_script(ctx.target, ctx.data_dir / "velmo-app.log", macos / "url");
  // Either way Contents/MacOS/velmo exists: with a stub it is the stub and the script becomes
  // "server" beside it, otherwise it is the script itself.
  if (auto stub = find_asset("velmo-stub")) {
    fs::copy_file(*stub, macos / "velmo", fs::copy_options::overwrite_existing);
    // A copied file brings its source's mode along, so the executable bits are set explicitly.
    fs::permissions(macos / "velmo", fs::perms(0755), fs::perm_options::replace);
    fsutil::write_file_atomic(macos / "server", script, 0755);
  } else {
    fsutil::write_file_atomic(macos / "velmo", script, 0755);
  }
  fsutil::write_file_atomic(app / "Contents" / "PkgInfo", "APPL????", 0644);
  fsutil::write_file_atomic(app / "Contents" / "Info.plist", macos_info_plist(ctx.version), 0644);
  // The icon is optional here, whereas install_linux throws without one.
  if (auto icns = find_asset("velmo.icns")) {
    fs::copy_file(*icns, resources / "AppIcon.icns", fs::copy_options::overwrite_existing);
  }
  // Runs last, when the bundle is complete. The result is not examined, so a non-zero exit does
  // not fail the install.
  process::run_capture({"/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
                        "Support/lsregister",
                        "-f", app.string()},
                       std::chrono::seconds(15));
  return {app};
}

// Best effort: `ec` takes removal errors, and the catch covers _bundle() throwing without a usable
// HOME.
void clean_macos_defaults() {
  try {
    std::error_code ec;
    fs::remove_all(_bundle(), ec);
  } catch (...) {
  }
}

}  // namespace velmo::desktop
