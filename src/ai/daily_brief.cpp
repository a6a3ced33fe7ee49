// The daily brief's thread and guard, its fallback to the statistical digest,
// and the due checks of the daily output.
#include "ai/daily_brief.hpp"

#include <pthread.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/digest.hpp"
#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "db/settings.hpp"
#include "html/mail_html.hpp"
#include "notify/notifications.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Runs the AI brief on one background thread and decides on each scheduler tick whether the day's
// output is a brief, a statistical digest or nothing. start_daily_brief sets the running flag
// under the mutex and launches the thread; the thread stores its result or falls back, then clears
// the flag and wakes the waiters. The flag, thread handle and agent live in one process-wide state
// guarded by that mutex, which is not held while the agent works.
const log::Logger& _log() {
  static const log::Logger logger("scheduler.brief", log::Level::info);
  return logger;
}

// The brief's process-wide state: the flag, its thread and the agent seam.
struct BriefState {
  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;
  std::jthread thread;
  BriefAgent agent;
};

BriefState& _state() {
  static BriefState state;
  return state;
}

constexpr const char* DRAFTS_LINE = "—— 拟好的回复草稿在待审列表；点击前往「每日摘要」页看完整排版";

// The digest is built first, so if that throws, no notification claims that a digest exists.
void _fallback(const char* title, const char* body, std::chrono::sys_seconds now) {
  build_digest(now);
  notify::add_notification(notify::NOTIFY_DIGEST, title, body);
}

// Handles its own exceptions so that the calling thread still reaches the code that clears the
// running flag. Each failure steps down one level: brief, statistical digest, bare notification,
// log only.
void _run_brief(const std::string& origin, std::chrono::sys_seconds now, std::stop_token stop) {
  try {
    std::vector<long long> account_ids;
    for (const auto& row : db::get_conn().all("SELECT id FROM accounts ORDER BY id")) account_ids.push_back(row.integer("id"));
    // Without accounts nothing is stored or announced.
    if (account_ids.empty()) return;
    BriefAgent agent;
    {
      // The agent is copied under the lock and called after it is released; otherwise a long run
      // would block brief_running and stop_daily_brief.
      std::lock_guard lock(_state().mutex);
      agent = _state().agent;
    }
    std::string text;
    if (agent) {
      text = std::string(text::trim(
          agent(BriefRequest{SCHEDULER_BRIEF_QUESTION, account_ids, origin, scheduler_allowed_tools(), stop})));
    } else {
      _log().info("AI 摘要未接入智能体，改为统计摘要");
    }
    if (!text.empty()) {
      store_brief(text, now);
      notify::add_notification(notify::NOTIFY_DIGEST, "AI 摘要已生成", brief_notification_body(text));
    } else {
      _fallback("AI 摘要未产出，已生成统计摘要", "详见 设置-AI 用量-操作记录；可在「每日摘要」页重新生成", now);
    }
  } catch (const std::exception& e) {
    _log().error("AI 摘要失败: {}", e.what());
    try {
      _fallback("AI 摘要失败，已生成统计摘要", "AI 摘要运行出错（详见 操作记录）；可在「每日摘要」页重新生成", now);
    } catch (const std::exception& e2) {
      _log().error("统计摘要也生成失败: {}", e2.what());
      try {
        notify::add_notification(notify::NOTIFY_DIGEST, "AI 摘要失败",
                                 "AI 摘要与统计摘要均生成失败，详见日志与 设置-AI 用量-操作记录");
      } catch (const std::exception&) {
      }
    }
  }
}

// A missing, non-text or blank setting uses the registered default. The fallback pair 99:99 is
// later than 23:59, so the clock never reaches it.
std::pair<int, int> _digest_time() {
  Json value = db::read_setting("digest_time");
  std::string text = value.is_string() ? value.get<std::string>() : "";
  if (text::trim(text).empty()) text = db::find_setting_key("digest_time")->def.get<std::string>();
  // A value that does not parse is never due.
  return parse_digest_time(text).value_or(std::pair<int, int>{99, 99});
}

}  // namespace

void set_brief_agent(BriefAgent agent) {
  std::lock_guard lock(_state().mutex);
  _state().agent = std::move(agent);
}

bool start_daily_brief(const std::string& origin, std::chrono::sys_seconds now) {
  auto& s = _state();
  std::lock_guard lock(s.mutex);
  if (s.running) return false;
  s.running = true;
  // Stamped at the start, not at success, so a brief that fails is not started again by later
  // ticks of the same day.
  db::set_setting("agent_brief_last_run", local_date_of(now));
  // The old thread cleared the flag under this mutex and has released it since, so joining while
  // holding the lock cannot deadlock.
  if (s.thread.joinable()) s.thread.join();  // the previous brief has ended
  s.thread = std::jthread([origin, now](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "agent-brief");
    _run_brief(origin, now, stop);
    // The thread's connection is closed before the flag is cleared, so whoever sees the brief as
    // idle knows its connection is gone.
    db::close_thread_conn();
    auto& st = _state();
    std::lock_guard done(st.mutex);
    st.running = false;
    st.idle.notify_all();
  });
  return true;
}

bool brief_running() {
  std::lock_guard lock(_state().mutex);
  return _state().running;
}

bool wait_brief_idle(std::chrono::milliseconds timeout) {
  auto& s = _state();
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, timeout, [&] { return !s.running; });
}

bool stop_daily_brief(std::chrono::milliseconds timeout) {
  auto& s = _state();
  std::unique_lock lock(s.mutex);
  // This only signals the token passed to the agent, which has to notice it. If no brief was ever
  // started, the call does nothing.
  s.thread.request_stop();
  if (!s.idle.wait_for(lock, timeout, [&] { return !s.running; })) {
    // Stuck in a model call: leave it to its time-out rather than block the
    // shutdown; the process ends around it.
    s.thread.detach();
    return false;
  }
  if (s.thread.joinable()) s.thread.join();
  return true;
}

// The limit counts characters, not bytes: a text of 620 is cut to 500, loses trailing white space
// and then gains the ellipsis. The drafts line is added on top of the limit.
std::string brief_notification_body(std::string_view markdown) {
  std::string plain(text::trim(html::markdown_to_plain_text(markdown)));
  if (text::utf8_length(plain) > BRIEF_NOTIFY_CHARS) {
    plain = text::utf8_prefix(plain, BRIEF_NOTIFY_CHARS);
    while (!plain.empty() && std::isspace(static_cast<unsigned char>(plain.back()))) plain.pop_back();
    plain += "…";
  }
  return plain + "\n\n" + DRAFTS_LINE;
}

std::string run_daily_output(std::chrono::sys_seconds now) {
  const auto target = _digest_time();
  if (!local_time_reached(now, target)) return "";
  const std::string today = local_date_of(now);
  // Only a JSON true turns the brief on; the number 1 or the text "true" does not.
  const bool brief_on = db::read_setting("agent_brief_enabled") == Json(true);
  if (brief_on && db::get_setting("agent_brief_last_run", "") != Json(today)) {
    if (start_daily_brief("scheduler", now)) return "brief";
  }
  // A brief still running writes the day's row itself (or its fallback does).
  if (brief_running()) return "";
  // A stored row makes later ticks of the day do nothing. If a brief ended without storing one, as
  // it does with no accounts, the next tick builds the digest here.
  if (!digest_exists_for(today)) {
    build_digest(now);
    return "digest";
  }
  return "";
}

}  // namespace velmo::ai
