// Desktop shortcuts through the command line and the HTTP routes, with the
// user's directories pointed at a temporary home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/velmo_process.hpp"
#include "util/config.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

struct Home {
  test::TempDir root;
  fs::path data = root.path() / "o'neil 数据";  // a quote and a space in the data directory
  fs::path share = root.path() / "share";
  fs::path entry = share / "applications" / "velmo.desktop";
  fs::path icon = share / "icons" / "hicolor" / "512x512" / "apps" / "velmo.png";
  fs::path wrapper = data / "bin" / "velmo.sh";
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", root.path().string()}, {"XDG_DATA_HOME", share.string()}};
  }
  std::optional<std::string> velmo(const std::string& command) const {
    return process::run_capture({"env", "HOME=" + root.path().string(), "XDG_DATA_HOME=" + share.string(),
                                 "VELMO_DATA_DIR=" + data.string(), test::velmo_binary().string(), command},
                                std::chrono::seconds(30));
  }
};

Json _json(const test::HttpAnswer& a) { return parse_json(a.body).value_or(Json()); }

}  // namespace

TEST(DesktopShortcut, CommandInstallsAValidMenuEntryThatStartsVelmo) {
  Home h;
  auto out = h.velmo("install-shortcut");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rfind("已创建桌面图标: ", 0), 0u) << *out;
  for (const auto& p : {h.entry, h.icon, h.wrapper}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(fs::status(h.wrapper).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto valid = process::run_capture({"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?", h.entry.string()},
                                    std::chrono::seconds(10));
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, "rc=0\n");

  // The wrapper starts the launcher with --idle-exit; --version makes it answer and end.
  ASSERT_TRUE(process::run_capture({h.wrapper.string(), "--version"}, std::chrono::seconds(30)));
  auto log = test::read_text(h.data / "velmo-app.log");
  EXPECT_NE(log.find("Velmo " + config::app_version()), std::string::npos) << log;

  auto marker = parse_json(test::read_text(h.data / "desktop-shortcut.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["paths"], Json({h.entry.string(), h.icon.string(), h.wrapper.string()}));
  EXPECT_TRUE((*marker)["installed_at"].is_string());

  out = h.velmo("uninstall-shortcut");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rfind("已移除桌面图标: ", 0), 0u) << *out;
  for (const auto& p : {h.entry, h.icon, h.wrapper, h.data / "desktop-shortcut.json"}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(DesktopShortcut, RoutesReportHealthBannerAndOnlyDeleteTheirOwnFiles) {
  Home h;
  test::VelmoProcess p({.data_dir = h.data, .env = h.env()});
  Json s = _json(p.get("/api/desktop-shortcut"));
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["banner"], true);
  EXPECT_EQ(s["platform"], "linux");

  // A failed install (a file where the menu folder belongs) leaves the banner as it was.
  test::write_text(h.share / "applications", "not a folder");
  Json r = _json(p.send("POST", "/api/desktop-shortcut"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_EQ(_json(p.get("/api/desktop-shortcut"))["banner"], true);
  EXPECT_FALSE(fs::exists(h.data / "desktop-shortcut.json"));

  fs::remove(h.share / "applications");
  r = _json(p.send("POST", "/api/desktop-shortcut"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  s = _json(p.get("/api/desktop-shortcut"));
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["healthy"], true);
  EXPECT_EQ(s["banner"], false);

  // The user deletes the icon by hand: not healthy, the paths still listed for a reinstall.
  fs::remove(h.icon);
  s = _json(p.get("/api/desktop-shortcut"));
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["healthy"], false);
  EXPECT_EQ(s["paths"].size(), 3u);
  EXPECT_EQ(s["banner"], false);  // the install already counted as seeing it

  // A marker that names a file Velmo never made does not get it deleted.
  auto keep = h.root.path() / "notes.txt";
  test::write_text(keep, "mine");
  test::write_text(h.data / "desktop-shortcut.json",
                   Json{{"paths", {keep.string(), h.entry.string()}}}.dump());
  r = _json(p.send("DELETE", "/api/desktop-shortcut"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["paths"], Json({h.entry.string()}));
  EXPECT_TRUE(fs::exists(keep));

  // No marker, leftovers in the default places: removed, none reported.
  test::write_text(h.entry, "[Desktop Entry]\n");
  test::write_text(h.icon, "png");
  r = _json(p.send("DELETE", "/api/desktop-shortcut"));
  EXPECT_EQ(r["paths"], Json::array());
  EXPECT_FALSE(fs::exists(h.entry));
  EXPECT_FALSE(fs::exists(h.icon));

  EXPECT_EQ(_json(p.send("POST", "/api/desktop-shortcut/banner-seen")), Json({{"ok", true}}));
}
