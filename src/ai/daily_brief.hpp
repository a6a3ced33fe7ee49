// The daily output of the scheduler: the AI brief (an unattended agent run
// whose text is stored with the day's statistics) when the user turned it on,
// else the statistical digest, once per local day at or after `digest_time`.
//
// The agent run itself is a seam: the agent module fills it at start-up with
// set_brief_agent. While it is empty (or the run fails, or writes nothing) the
// brief falls back to the statistical digest with a notification saying so,
// so the day still gets its digest.
//
// Brief lifecycle: idle -> running (start_daily_brief, one step under the
// lock; stamps `agent_brief_last_run` with the day, manual starts too) ->
// idle (end of the "agent-brief" thread, whatever happened). One brief at a
// time; the thread is owned here and stopped by stop_daily_brief.
#pragma once
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo::ai {

inline constexpr const char* SCHEDULER_BRIEF_QUESTION =
    "这是每日定时摘要任务（无人值守自动运行）：请检查各账号今天以来的未读邮件，按重要性总结要点；对明显需要回复的邮件"
    "直接调用 create_draft 拟好回复草稿（会进入待审列表，由用户确认后才发送，你不能发送）；可用 set_category "
    "标记重要性或需要回复。不要执行其他写操作。最后用简洁的中文输出 AI 摘要正文。";

// The only tools the unattended brief may use: no sending, trashing or moving.
inline const std::vector<std::string>& scheduler_allowed_tools() {
  static const std::vector<std::string> tools = {"read_email",   "read_skill",     "list_memory",   "create_draft",
                                                 "digest_stats", "list_folders",   "set_category",  "list_contacts",
                                                 "search_emails", "list_recent_emails"};
  return tools;
}

inline constexpr size_t BRIEF_NOTIFY_CHARS = 500;
inline constexpr const char* BRIEF_RUNNING = "AI 摘要正在生成中，请稍候";

// What the agent is asked to do for a brief. It runs in mode "auto" on the
// active AI profile, with no history and no chat.
struct BriefRequest {
  std::string question;
  std::vector<long long> account_ids;  // all accounts, in id order
  std::string origin;                  // "scheduler" or "manual"
  std::vector<std::string> allowed_tools;
  std::stop_token stop;                // the service is shutting down
};

// Runs the agent and returns the concatenated text of its "text" events;
// throws when the run fails.
using BriefAgent = std::function<std::string(const BriefRequest&)>;

// Fills (or, with an empty function, empties) the seam. Process-wide.
void set_brief_agent(BriefAgent agent);

// Starts the brief on its own thread; false when one is already running
// (nothing stamped then).
bool start_daily_brief(const std::string& origin, std::chrono::sys_seconds now);
bool brief_running();
// Asks a running brief to stop and waits for it, up to `timeout`; true when none is left.
bool stop_daily_brief(std::chrono::milliseconds timeout);
// Waits until no brief runs, up to `timeout` (tests).
bool wait_brief_idle(std::chrono::milliseconds timeout);

// The body of the "AI 摘要已生成" notification for a brief text.
std::string brief_notification_body(std::string_view markdown);

// The tick's last step: the brief when it is on and due, else the statistical
// digest when due. What it did: "brief", "digest" or "" (nothing due).
std::string run_daily_output(std::chrono::sys_seconds now);

}  // namespace velmo::ai
