// The whole self-update against a local HTTPS release feed: a copy of the
// program downloads the "next" build, checks its digest, swaps it in and
// restarts into it on the same port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "support/fake_release_feed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"
#include "support/velmo_process.hpp"
#include "update/apply.hpp"
#include "update/release_feed.hpp"
#include "util/json.hpp"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

Json _json(const test::HttpAnswer& a) { return parse_json(a.body).value_or(Json()); }

// Polls `probe` until it returns true or a minute passes.
template <typename F>
bool _eventually(F probe) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(SelfUpdate, RestartComesBackOnTheSamePortRunningTheNewBinary) {
  test::TempDir dir;
  // A copy outside the source checkout counts as a packaged program.
  fs::path exe = dir.path() / "bin" / "velmo";
  fs::create_directories(exe.parent_path());
  fs::copy_file(test::velmo_binary(), exe);
  fs::path next = VELMO_NEXT_BINARY;
  std::string next_bytes = test::read_text(next);

  auto cert = test::make_localhost_cert(dir.path() / "certs");
  test::FakeReleaseFeed feed(cert.cert, cert.key);
  feed.set_release("v99.0.0", {test::FeedAsset{update::platform_asset_name().value_or("none"), {}, next,
                                               test::sha256_digest(next_bytes)}});

  fs::path data = dir.path() / "data";
  {
    test::ScopedEnv env;
    env.set("VELMO_DATA_DIR", data.string());
    db::run_migrations();
    db::set_setting(update::FEED_URL_SETTING, feed.feed_url());
    db::set_setting("auto_update_enabled", false);  // the test starts the update itself
    db::close_all_conns();
  }

  // The restarted process opens the browser on its launch page (it starts
  // with a new access token): an opener stand-in records what it got.
  fs::path opener = dir.path() / "opener";
  fs::path opened = dir.path() / "opened.txt";
  test::write_text(opener / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(opener / "xdg-open", fs::perms::owner_all);
  std::string path_env = opener.string() + ":" + std::getenv("PATH");
  test::VelmoProcess p({.data_dir = data, .env = {{"SSL_CERT_FILE", cert.cert.string()}, {"PATH", path_env}}, .binary = exe});
  int port = p.port();
  Json s = _json(p.get("/api/update-apply"));
  EXPECT_EQ(s["channel"], "binary");
  EXPECT_EQ(s["can_self_update"], true);
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(_json(p.get("/api/update-check?force=true"))["is_newer"], true);

  EXPECT_EQ(_json(p.send("POST", "/api/update-apply")), Json({{"ok", true}}));
  ASSERT_TRUE(_eventually([&] {
    s = _json(p.get("/api/update-apply"));
    return s["phase"] == "ready" || s["phase"] == "failed";
  }));
  ASSERT_EQ(s["phase"], "ready") << s.dump();
  EXPECT_EQ(s["staged_version"], "99.0.0");
  EXPECT_EQ(test::read_text(exe), next_bytes);
  // Still the old version answering until the restart.
  EXPECT_NE(_json(p.get("/api/health"))["version"], "99.0.0");

  // Whatever happens below, the restarted service is stopped at the end.
  // (With the token the new process wrote at its start.)
  struct Quit {
    test::VelmoProcess& p;
    ~Quit() { p.send("POST", "/api/quit"); }
  } quit{p};

  Json r = _json(p.send("POST", "/api/update-apply/restart?port=" + std::to_string(port)));
  EXPECT_EQ(r, Json({{"ok", true}, {"restarting", true}}));
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);

  Json health;
  ASSERT_TRUE(_eventually([&] {
    health = _json(p.get("/api/health"));
    return health.is_object() && health["version"] == "99.0.0";
  })) << health.dump();
  s = _json(p.get("/api/update-apply"));
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["current_version"], "99.0.0");
  auto notes = _json(p.get("/api/notifications"));
  for (const auto& n : notes["items"]) EXPECT_NE(n["type"], "update") << n.dump();
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));  // removed by the new process at start
  ASSERT_TRUE(_eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(test::read_text(opened), "file://" + (data / "velmo-launch.html").string());
}
