// System routes: health, local paths and quit; the desktop-shortcut and
// update routes join here (api/desktop_update_routes.hpp).
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "api/desktop_update_routes.hpp"
#include "api/routers.hpp"
#include "db/connection.hpp"
#include "util/config.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velmo::api {
namespace {

// The short revision of the git checkout the service runs from; empty for a
// packaged program or when git does not answer within 5 s. Determined once.
const std::string& source_revision() {
  static std::once_flag once;
  static std::string revision;
  std::call_once(once, [] {
    auto root = config::source_root();
    if (root.empty()) return;
    auto out = process::run_capture({"git", "rev-parse", "--short", "HEAD"}, std::chrono::seconds(5), root);
    if (out) revision = std::string(text::trim(*out));
  });
  return revision;
}

}  // namespace

void register_system_routes(http::Router& r, const ApiContext& ctx) {
  // Determine the revision in the background so the first health check is instant.
  std::thread([] { source_revision(); }).detach();

  r.get("/api/health", [](http::Request&, http::Response& res) {
    std::string db = "ok";
    try {
      db::get_conn().one("SELECT 1");
    } catch (...) {
      db = "error";
    }
    Json body = {{"status", "ok"}, {"version", config::app_version()}, {"db", db}};
    const std::string& commit = source_revision();
    if (!commit.empty()) body["commit"] = commit;
    res.set_json(body);
  });

  r.get("/api/system/paths", [](http::Request&, http::Response& res) {
    res.set_json(Json{{"data_dir", config::data_dir().string()},
                      {"install_dir", config::install_dir().string()},
                      {"data_dir_overridden", config::data_dir_overridden()}});
  });

  r.post("/api/quit", [ctx](http::Request&, http::Response& res) {
    res.set_json(Json{{"ok", true}});
    // The answer goes out first; the process ends 0.8 s later without the
    // shutdown steps (the database's write-ahead log survives an abrupt end).
    auto exit_process = ctx.exit_process;
    std::thread([exit_process] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      exit_process();
    }).detach();
  });

  register_desktop_shortcut_routes(r, ctx);
  register_update_routes(r, ctx);
  register_store_key_routes(r, ctx);
}

}  // namespace velmo::api
