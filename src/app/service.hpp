// The service: the HTTP application the launcher runs. It owns the route table,
// the start-up and shutdown sequences and the request pipeline:
//
//   last-resort 500 -> local-source guard -> activity tracker (idle exit)
//     -> error mapping -> routes -> front-end files with index fallback
//
// Start-up steps run in a fixed order by stage; later subsystems add their step
// at their stage with add_startup_step (see StartupStage).
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_scheduler.hpp"
#include "extapi/access_guard.hpp"
#include "http/frontend_files.hpp"
#include "http/router.hpp"
#include "http/types.hpp"

namespace velmo::app {

// The fixed places of the start-up sequence. Steps up to `scheduler` abort
// start-up when they fail.
enum class StartupStage {
  migrations = 1,     // schema migrations and the date-sort backfill
  legacy_drafts = 2,  // one-time move of legacy AI drafts
  reap_jobs = 3,      // jobs left running by an earlier process are marked failed
  retention = 4,      // retention clean-up
  orphans = 5,        // orphan clean-up
  scheduler = 6,      // the background scheduler starts
  update_timer = 7,   // the automatic update tick, 8 s later
  idle_exit = 8,      // the idle watchdog, when the launcher enabled it
};

struct ServiceOptions {
  http::FrontendFiles frontend;  // the built front end; empty: none
  std::function<void()> exit_process;  // ends the process at once (quit route)
  // The access token of this run; empty: a random one for this object only
  // (nothing can then reach it from outside).
  std::string access_token;
  // Where a rotated token is written (the data directory); empty: kept in memory.
  std::filesystem::path access_token_dir;
  // The background tick's clock and SMTP dialling (tests); defaults otherwise.
  MailSchedulerOptions scheduler;
  // The clocks of the external API's rate and daily limits (tests).
  extapi::GuardClock ext_clock;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  // Routes and shutdown steps refer to this object: it stays where it was built.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  http::Router& router() { return router_; }
  // The background tick (started by startup(), stopped by shutdown()).
  jobs::Scheduler& scheduler() { return *scheduler_; }

  void add_startup_step(StartupStage stage, std::string name, std::function<void()> step);
  void add_shutdown_step(std::string name, std::function<void()> step);
  // Runs the start-up steps in stage order; throws when a step up to the scheduler fails.
  void startup();
  void shutdown();
  // True after shutdown() when a background thread did not stop in time (stuck
  // in a network read): the process must then end without running static
  // destructors, which would pull state from under that thread.
  bool threads_left() const { return threads_left_; }

  // The port the server listens on, once known.
  void set_port(int port) { port_ = port; }
  int port() const { return port_; }
  std::string access_token() const;
  // A new token (written to the token file): every session and signed
  // address of the old one stops working. Returns the new token.
  std::string rotate_access_token();

  // Request pipeline pieces, called by the HTTP server.
  std::optional<http::Response> admit(const http::Request& req) const;
  void handle(http::Request& req, http::Response& res) const;
  void finished(const http::Request& req, int status) const;

  // The external API's access check (keys, scopes, limits).
  extapi::AccessGuard& ext_guard() const { return *ext_guard_; }

 private:
  struct Step {
    StartupStage stage;
    std::string name;
    std::function<void()> run;
  };
  void _register_access_routes();
  // Runs the external row's access check; false when it refused (the refusal is in `res`).
  bool _admit_external(const http::RouteRow& row, http::Request& req, http::Response& res, long long& key_id) const;

  ServiceOptions options_;
  http::Router router_;
  std::unique_ptr<jobs::Scheduler> scheduler_;
  std::unique_ptr<extapi::AccessGuard> ext_guard_;
  std::vector<Step> startup_;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_;
  int port_ = -1;
  bool threads_left_ = false;
  mutable std::mutex token_mutex_;
};

}  // namespace velmo::app
