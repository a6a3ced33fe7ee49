// System routes: health, local paths and quit; the desktop-shortcut and
// update routes join here (api/desktop_update_routes.hpp).
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string_view>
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
// packaged program or when git does not answer within 5 s. Determined once, in
// the background: a health check never waits for git (it starts a process,
// which would add its time to every start's first answer).
struct SourceRevision {
  std::atomic<bool> known{false};
  std::string value;  // written once, before `known` is set
};

SourceRevision& _revision() {
  static SourceRevision revision;
  return revision;
}

void _determine_revision() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto root = config::source_root();
    std::string value;
    if (!root.empty()) {
      auto out = process::run_capture({"git", "rev-parse", "--short", "HEAD"}, std::chrono::seconds(5), root);
      if (out) value = std::string(text::trim(*out));
    }
    _revision().value = std::move(value);
    _revision().known.store(true, std::memory_order_release);
  });
}

// The revision once known; empty before.
std::string_view source_revision() {
  const SourceRevision& r = _revision();
  return r.known.load(std::memory_order_acquire) ? std::string_view(r.value) : std::string_view();
}

}  // namespace

void register_system_routes(http::Router& r, const ApiContext& ctx) {
  // Determine the revision in the background so the first health check is instant.
  std::thread([] { _determine_revision(); }).detach();

  r.get("/api/health", [](http::Request&, http::Response& res) {
    std::string db = "ok";
    try {
      db::get_conn().one("SELECT 1");
    } catch (...) {
      db = "error";
    }
    Json body = {{"status", "ok"}, {"version", config::app_version()}, {"db", db}};
    const std::string_view commit = source_revision();
    if (!commit.empty()) body["commit"] = std::string(commit);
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
