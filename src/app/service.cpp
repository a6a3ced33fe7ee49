// Service assembly: routes in their join order, the start-up sequence and the
// request pipeline.
#include "app/service.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "ai/daily_brief.hpp"
#include "ai/pipeline.hpp"
#include "ai/proposals.hpp"
#include "api/ext_key_header.hpp"
#include "api/routers.hpp"
#include "app/idle_exit.hpp"
#include "app/local_guard.hpp"
#include "compose/outbox.hpp"
#include "contacts/contacts.hpp"
#include "db/migrations.hpp"
#include "db/retention.hpp"
#include "db/setting_keys.hpp"
#include "db/settings.hpp"
#include "extapi/keys.hpp"
#include "http/error_mapping.hpp"
#include "store/account_files.hpp"
#include "http/static_files.hpp"
#include "jobs/jobs.hpp"
#include "mailbox/imap_batch.hpp"
#include "sync/backfill.hpp"
#include "sync/idle_watch.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_hooks.hpp"
#include "security/access_token.hpp"
#include "security/cipher.hpp"
#include "store/search_fill.hpp"
#include "store/threads.hpp"
#include "update/apply.hpp"
#include "db/connection.hpp"
#include "util/log.hpp"

namespace velmo::app {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("http.server", log::Level::info);
  return logger;
}

// A nonce from the challenger: plain text of a sane length.
bool _valid_nonce(const std::string& nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The value of one field of a url-encoded form (no decoding: the fields read
// here hold only characters that need none).
std::string _form_value(std::string_view body, std::string_view name) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

void _expired_launch(http::Response& res) {
  res.set_text(
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Velmo</title></head><body>"
      "<h1>链接已失效</h1><p>这个启动链接只能使用一次。请重新运行 velmo 命令或点击桌面图标打开 Velmo。</p></body></html>",
      "text/html; charset=utf-8", 401);
}

}  // namespace

Service::Service(ServiceOptions options)
    : options_(std::move(options)), ext_guard_(std::make_unique<extapi::AccessGuard>(options_.ext_clock)) {
  if (options_.access_token.empty()) options_.access_token = security::base64_encode(security::random_bytes(32));
  _register_access_routes();
  api::ApiContext ctx;
  ctx.frontend = options_.frontend;
  ctx.port = [this] { return port_; };
  ctx.exit_process = options_.exit_process ? options_.exit_process : [] { std::_Exit(0); };
  ctx.sign_path = [this](const std::string& path) { return security::sign_path(access_token(), path); };
  api::register_all_routes(router_, ctx);
  mailbox::register_imap_batch_runner();
  ai::register_organize_runner();
  // The hook lists are process-wide; services built again (tests) must not
  // count each sender twice or run the pipeline twice over the same mail.
  static std::once_flag hooks_registered;
  std::call_once(hooks_registered, [] {
    sync::sender_seen_hooks().add([](const sync::SenderSeen& seen) {
      contacts::collect_sender(seen.sender_email, seen.sender_name, seen.account_id, seen.list_mail);
    });
    register_brief_agent();
    sync::new_mail_hooks().add([](const sync::NewMail& mail) {
      ai::process_new_emails(mail.account_id, mail.account_email, mail.email_ids);
    });
    mailbox::batch_done_hooks().add([](const mailbox::BatchDone& done) {
      std::vector<ai::ObservedEmail> emails;
      emails.reserve(done.messages.size());
      for (const auto& m : done.messages) emails.push_back({m.id, m.account_id, m.sender_email});
      ai::observe(emails, done.action);
    });
  });

  add_startup_step(StartupStage::migrations, "run_migrations", [] { db::run_migrations(); });
  add_startup_step(StartupStage::legacy_drafts, "migrate_legacy_ai_drafts", [] { compose::migrate_legacy_ai_drafts(); });
  add_startup_step(StartupStage::reap_jobs, "reap_orphans", [] { jobs::reap_orphans(); });
  add_startup_step(StartupStage::retention, "cleanup_retention", [] { db::cleanup_retention(); });
  add_startup_step(StartupStage::orphans, "cleanup_orphans", [] {
    db::cleanup_orphans();
    store::remove_orphan_account_files();
  });
  // Stored mail is brought into a newer search index in the background.
  add_startup_step(StartupStage::scheduler, "search_fill", [] { store::start_search_fill(); });
  // Mail stored before conversations existed is grouped in the background.
  add_startup_step(StartupStage::scheduler, "thread_fill", [] { store::start_thread_fill(); });
  scheduler_ = make_mail_scheduler(options_.scheduler);
  add_startup_step(StartupStage::scheduler, "scheduler", [this] { scheduler_->start(); });
  // New mail is pushed by IDLE from the start; the tick keeps the watchers.
  // A failure here only delays new mail until the first tick: never fatal.
  add_startup_step(StartupStage::scheduler, "idle_watchers", [] {
    try {
      sync::ensure_idle_watchers();
    } catch (const std::exception& e) {
      _log().warning("IDLE 未能启动: {}", e.what());
    }
  });
  // A one-shot timer on a detached thread (it does not keep the process alive).
  add_startup_step(StartupStage::update_timer, "auto_update_tick", [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(8));
      update::auto_update_tick();
      db::close_thread_conn();
    }).detach();
  });
  add_startup_step(StartupStage::idle_exit, "idle_exit", [] {
    if (!idle::enabled()) return;
    auto reader = [](std::string_view key, const Json& def) {
      return db::find_setting_key(key) ? db::read_setting(key) : db::get_setting(key, def);
    };
    double threshold = idle::resolve_seconds(reader);
    if (threshold <= 0) {
      idle::configure("off");
      return;
    }
    idle::start_watchdog(threshold, std::nullopt, [reader] { return idle::resolve_seconds(reader); });
  });
  add_shutdown_step("idle_exit", [] { idle::cancel_watchdog(); });
  add_shutdown_step("scheduler", [this] { scheduler_->shutdown(); });
  add_shutdown_step("daily_brief", [this] {
    if (!ai::stop_daily_brief(std::chrono::seconds(5))) threads_left_ = true;
  });
  add_shutdown_step("search_fill", [] { store::stop_search_fill(); });
  add_shutdown_step("thread_fill", [] { store::stop_thread_fill(); });
  // Sync and backfill threads stop at their next wait or chunk; a thread stuck
  // in a network read is left to the IMAP time-out, and the launcher then ends
  // the process without destroying what that thread still uses.
  add_shutdown_step("idle_watchers", [this] {
    if (!sync::stop_idle_watchers(std::chrono::seconds(5))) threads_left_ = true;
  });
  add_shutdown_step("sync_threads", [this] {
    bool syncs = sync::stop_all_syncs(std::chrono::seconds(5));
    bool backfills = sync::stop_all_backfills(std::chrono::seconds(5));
    if (!(syncs && backfills)) threads_left_ = true;
  });
}

std::string Service::access_token() const {
  std::lock_guard lock(token_mutex_);
  return options_.access_token;
}

std::string Service::rotate_access_token() {
  std::string token = options_.access_token_dir.empty()
                          ? security::base64_encode(security::random_bytes(32))
                          : security::create_access_token(options_.access_token_dir);
  std::lock_guard lock(token_mutex_);
  options_.access_token = token;
  return token;
}

void Service::_register_access_routes() {
  // The launcher's page posts a one-time ticket here. The answer leaves a
  // session secret in the tab's sessionStorage, where only this origin's
  // scripts read it and from where no browser sends it anywhere by itself, and
  // moves on to the bare address, out of the history.
  router_.post(std::string(LAUNCH_PATH), [this](http::Request& req, http::Response& res) {
    std::string ticket = _form_value(req.body, "ticket");
    std::string token = access_token();
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    if (!security::redeem_launch_ticket(token, ticket)) {
      _expired_launch(res);
      return;
    }
    std::string nonce = security::base64_encode(security::random_bytes(18));
    res.set_header("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce +
                                                  "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_text("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Velmo</title></head><body>"
                 "<script nonce=\"" + nonce + "\">sessionStorage.setItem(\"" + std::string(security::SESSION_STORAGE_KEY) +
                     "\", \"" + security::make_session_secret(token) +
                     "\");location.replace(\"/\");</script><noscript>Velmo 需要启用 JavaScript。</noscript></body></html>",
                 "text/html; charset=utf-8");
  });
  // An address with a ticket in it is no way in any more: whatever can read a
  // command line could redeem it first.
  router_.get(std::string(LAUNCH_PATH), [](http::Request&, http::Response& res) {
    res.set_header("Cache-Control", "no-store");
    _expired_launch(res);
  });
  // A new token on demand: every other tab and signed address is shut out;
  // the calling tab gets a session of the new token so it goes on working.
  router_.post("/api/access-token/rotate", [this](http::Request&, http::Response& res) {
    std::string token = rotate_access_token();
    _log().info("访问令牌已更换");
    res.set_header("Cache-Control", "no-store");
    res.set_json(Json{{"ok", true}, {"session", security::make_session_secret(token)}});
  });
  // Single-instance challenge: only a process that holds the token can answer.
  router_.get(std::string(INSTANCE_PATH), [this](http::Request& req, http::Response& res) {
    std::string nonce = req.query_value("nonce").value_or("");
    if (!_valid_nonce(nonce)) {
      res.set_json(Json{{"detail", "nonce 无效"}}, 400);
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_json(Json{{"app", "Velmo"}, {"proof", security::instance_proof(access_token(), nonce, port_)}});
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
  auto refusal = local_source_guard(req, port_);
  if (!refusal) refusal = access_check(req, access_token());
  if (!refusal) refusal = content_type_check(req);
  if (refusal) apply_security_headers(req, *refusal);
  return refusal;
}

bool Service::_admit_external(const http::RouteRow& row, http::Request& req, http::Response& res,
                              long long& key_id) const {
  if (row.scope == http::Scope::none) return true;
  std::vector<std::string> required;
  if (row.scope != http::Scope::any) required.emplace_back(http::scope_name(row.scope));
  extapi::Admission admission = ext_guard_->check(api::presented_api_key(req, row.scope == http::Scope::any), required);
  key_id = admission.key_id;
  if (admission.admitted()) return true;
  http::render_message(req, res, admission.refusal->status, admission.refusal->message);
  if (admission.refusal->retry_after) res.set_header("Retry-After", std::to_string(*admission.refusal->retry_after));
  return false;
}

// Whether some route answers this path with another method (405, not 404).
static bool _path_known(const http::Router& router, const std::string& path) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    http::Request probe;
    probe.method = method;
    probe.path = path;
    if (router.find(probe)) return true;
  }
  return false;
}

void Service::handle(http::Request& req, http::Response& res) const {
  idle::enter();
  const bool external = req.is_external();
  long long key_id = 0;  // the key the call log names; 0 when none was identified
  try {
    const http::RouteRow* row = router_.find(req);
    // The external prefix reaches external rows only, each behind its scope.
    if (external && (!row || row->surface != http::Surface::external)) throw Error(ErrorKind::not_found, "Not Found");
    if (row) {
      if (!external || _admit_external(*row, req, res, key_id)) row->handler(req, res);
    } else if (req.path == "/api" || req.path.rfind("/api/", 0) == 0) {
      // No API path falls through to the front end's page: a script with a typo
      // or an older client must read an error, not HTML with status 200.
      if (!_path_known(router_, req.path)) throw Error(ErrorKind::not_found, "Not Found");
      http::render_message(req, res, 405, "Method Not Allowed");
    } else if (!http::serve_frontend(options_.frontend, req, res)) {
      throw Error(ErrorKind::not_found, "Not Found");
    }
  } catch (...) {
    http::render_error(req, res, std::current_exception());
  }
  if (external && req.path != EXT_HEALTH_PATH) {
    extapi::log_call(key_id, req.method, req.path, res.status);
  }
  apply_cache_headers(req, res);
  apply_security_headers(req, res);
}

void Service::finished(const http::Request&, int) const { idle::leave(); }

}  // namespace velmo::app
