// Linux: a wrapper script in the data directory, the icon in the user's
// hicolor theme and a desktop entry in the user's applications folder, which
// desktop environments list in their application menus.
#include <fmt/format.h>

#include <stdexcept>

#include "desktop/installers.hpp"
#include "util/fs.hpp"

namespace velmo::desktop {
namespace fs = std::filesystem;
namespace {

struct LinuxPaths {
  fs::path entry, icon;
};

LinuxPaths _paths() {
  auto home = xdg_data_home();
  if (!home) throw std::runtime_error("找不到用户目录（HOME 未设置）");
  return {*home / "applications" / "velmo.desktop", *home / "icons" / "hicolor" / "512x512" / "apps" / "velmo.png"};
}

}  // namespace

std::vector<fs::path> install_linux(const InstallContext& ctx) {
  LinuxPaths p = _paths();
  fs::path wrapper = ctx.data_dir / "bin" / "velmo.sh";
  std::string entry = desktop_entry(wrapper);  // refuses a path no Exec line can hold, before writing anything
  auto icon = find_asset("velmo-512.png");
  if (!icon) throw std::runtime_error("图标文件 velmo-512.png 缺失");

  fs::create_directories(wrapper.parent_path());
  fsutil::write_file_atomic(wrapper, linux_wrapper_script(ctx.target, ctx.data_dir / "velmo-app.log"), 0755);
  fs::create_directories(p.icon.parent_path());
  auto png = fsutil::read_file(*icon);
  if (!png) throw std::runtime_error("无法读取图标文件");
  fsutil::write_file_atomic(p.icon, *png, 0644);
  fs::create_directories(p.entry.parent_path());
  fsutil::write_file_atomic(p.entry, entry, 0644);
  return {p.entry, p.icon, wrapper};
}

void clean_linux_defaults() {
  try {
    LinuxPaths p = _paths();
    std::error_code ec;
    fs::remove(p.entry, ec);
    fs::remove(p.icon, ec);
  } catch (...) {
  }
}

}  // namespace velmo::desktop
