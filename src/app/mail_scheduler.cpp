// The tick's steps, wired to the modules that do the work.
#include "app/mail_scheduler.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/run_loop.hpp"
#include "ai/daily_brief.hpp"
#include "ai/tasks.hpp"
#include "compose/scheduled_send.hpp"
#include "compose/server_drafts.hpp"
#include "db/connection.hpp"
#include "jobs/stale_actions.hpp"
#include "sync/header_refresh.hpp"
#include "sync/idle_watch.hpp"
#include "sync/poll.hpp"
#include "update/apply.hpp"

namespace velmo::app {
namespace {

// The hourly automatic update: the first one hour after start (the service
// runs one 8 s after start-up), each on a thread of its own so a slow release
// feed never holds up the tick.
std::function<void(const jobs::Tick&)> _hourly_update_tick() {
  // The returned std::function is copied when the step list is built, so the time sits behind a
  // shared pointer: each copy reads and writes the same value.
  auto last = std::make_shared<std::optional<std::chrono::sys_seconds>>();
  return [last](const jobs::Tick& t) {
    if (!*last) *last = t.now;
    // The first tick only sets the mark, as its difference is zero. With a first tick at 10:00:00,
    // one at 10:59:59 returns here and one at 11:00:00 goes on and becomes the new mark.
    if (t.now - **last < std::chrono::hours(1)) return;
    *last = t.now;
    std::thread([] {
      update::auto_update_tick();
      // Closed by the thread itself, so that its connection need not wait for the reap_connections
      // step.
      db::close_thread_conn();
    }).detach();
  };
}

}  // namespace

// Only assembles the steps; nothing runs until the service's scheduler start-up step calls
// start().
std::unique_ptr<jobs::Scheduler> make_mail_scheduler(MailSchedulerOptions options) {
  compose::ScheduledSendOptions send;
  send.smtp = options.smtp;
  // Of the review's result only the blockers are handed on to the sending code.
  send.ai_review = [](const std::string& subject, const std::string& body_text,
                      const std::vector<std::string>& attachment_names) {
    return ai::review_send_draft(subject, body_text, attachment_names).blockers;
  };
  // The steps hold no reference to this function's locals: `send` is captured by value because the
  // ticks run after it has returned.
  std::vector<jobs::TickStep> steps = {
      {"reap_connections", [](const jobs::Tick&) { db::reap_dead_thread_conns(); }},
      {"poll_due_accounts", [](const jobs::Tick& t) { sync::poll_due_accounts(t.now); }},
      {"idle_watchers", [](const jobs::Tick&) { sync::ensure_idle_watchers(); }},
      {"tick_hooks", [](const jobs::Tick& t) { jobs::tick_hooks().run(t); }},
      {"send_due_drafts", [send](const jobs::Tick& t) { compose::send_due_drafts(t.now, send, t.stop); }},
      {"server_drafts", [](const jobs::Tick& t) { compose::sync_server_drafts(t.stop); }},
      {"header_refresh", [](const jobs::Tick& t) { sync::refresh_stored_headers(t.stop); }},
      {"expire_stale_actions", [](const jobs::Tick& t) { jobs::expire_stale_actions(t.now); }},
      {"daily_output", [](const jobs::Tick& t) { ai::run_daily_output(t.now); }},
      {"update_tick", _hourly_update_tick()},
  };
  return std::make_unique<jobs::Scheduler>(std::move(steps), std::move(options.clock));
}

void register_brief_agent() {
  ai::set_brief_agent([](const ai::BriefRequest& r) {
    agent::RunRequest request;
    request.question = r.question;
    request.account_ids = r.account_ids;
    request.mode = "auto";
    request.origin = r.origin;
    request.allowed_tools = std::set<std::string>(r.allowed_tools.begin(), r.allowed_tools.end());
    std::string text;
    // Text events are joined in order of arrival, so "Good " and "day" give "Good day"; an event
    // without a type or text adds nothing. Returning false once a stop is requested is what
    // cancels the run, and the text gathered until then is still returned.
    agent::run_stream(request, [&](const Json& event) {
      if (event.value("type", "") == "text") text += event.value("text", "");
      return !r.stop.stop_requested();
    });
    return text;
  });
}

}  // namespace velmo::app
