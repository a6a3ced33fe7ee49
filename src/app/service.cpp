// Service assembly: routes in their join order, the start-up sequence and the
// request pipeline.
#include "app/service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/routers.hpp"
#include "app/idle_exit.hpp"
#include "app/local_guard.hpp"
#include "db/migrations.hpp"
#include "db/retention.hpp"
#include "db/settings.hpp"
#include "http/error_mapping.hpp"
#include "sync/backfill.hpp"
#include "mailbox/imap_batch.hpp"
#include "jobs/jobs.hpp"
#include "sync/sync_engine.hpp"
#include "http/static_files.hpp"
#include "store/search_fill.hpp"
#include "util/log.hpp"

namespace velmo::app {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("http.server", log::Level::info);
  return logger;
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  api::ApiContext ctx;
  ctx.dist_dir = options_.dist_dir;
  ctx.port = [this] { return port_; };
  ctx.exit_process = options_.exit_process ? options_.exit_process : [] { std::_Exit(0); };
  api::register_all_routes(router_, ctx);
  mailbox::register_imap_batch_runner();

  add_startup_step(StartupStage::migrations, "run_migrations", [] { db::run_migrations(); });
  add_startup_step(StartupStage::reap_jobs, "reap_orphans", [] { jobs::reap_orphans(); });
  add_startup_step(StartupStage::retention, "cleanup_retention", [] { db::cleanup_retention(); });
  add_startup_step(StartupStage::orphans, "cleanup_orphans", [] { db::cleanup_orphans(); });
  // Stored mail is brought into a newer search index in the background.
  add_startup_step(StartupStage::scheduler, "search_fill", [] { store::start_search_fill(); });
  add_startup_step(StartupStage::idle_exit, "idle_exit", [] {
    if (!idle::enabled()) return;
    auto reader = [](std::string_view key, const Json& def) { return db::get_setting(key, def); };
    double threshold = idle::resolve_seconds(reader);
    if (threshold <= 0) {
      idle::configure("off");
      return;
    }
    idle::start_watchdog(threshold, std::nullopt, [reader] { return idle::resolve_seconds(reader); });
  });
  add_shutdown_step("idle_exit", [] { idle::cancel_watchdog(); });
  add_shutdown_step("search_fill", [] { store::stop_search_fill(); });
  // Sync and backfill threads stop at their next wait or chunk; a thread stuck
  // in a network read is left to the IMAP time-out.
  add_shutdown_step("sync_threads", [] {
    sync::stop_all_syncs(std::chrono::seconds(5));
    sync::stop_all_backfills(std::chrono::seconds(5));
  });
}

void Service::add_startup_step(StartupStage stage, std::string name, std::function<void()> step) {
  startup_.push_back({stage, std::move(name), std::move(step)});
  std::stable_sort(startup_.begin(), startup_.end(),
                   [](const Step& a, const Step& b) { return a.stage < b.stage; });
}

void Service::add_shutdown_step(std::string name, std::function<void()> step) {
  shutdown_.emplace_back(std::move(name), std::move(step));
}

void Service::startup() {
  for (const auto& step : startup_) {
    try {
      step.run();
    } catch (const std::exception& e) {
      _log().error("启动步骤 {} 失败: {}", step.name, e.what());
      if (step.stage <= StartupStage::scheduler) throw;
    }
  }
}

void Service::shutdown() {
  for (const auto& [name, step] : shutdown_) {
    try {
      step();
    } catch (const std::exception& e) {
      _log().error("关闭步骤 {} 失败: {}", name, e.what());
    }
  }
}

std::optional<http::Response> Service::admit(const http::Request& req) const {
  return local_source_guard(req, port_);
}

void Service::handle(http::Request& req, http::Response& res) const {
  idle::enter();
  try {
    if (const http::Handler* handler = router_.match(req)) {
      (*handler)(req, res);
    } else if (!http::serve_frontend(options_.dist_dir, req, res)) {
      http::render_message(req, res, 404, "Not Found");
    }
  } catch (...) {
    http::render_error(req, res, std::current_exception());
  }
  apply_cache_headers(req, res);
}

void Service::finished(const http::Request&, int) const { idle::leave(); }

}  // namespace velmo::app
