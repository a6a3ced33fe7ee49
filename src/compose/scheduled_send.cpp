// The scheduler's sending of due drafts: rule check, AI review, send, and the
// notification for each outcome.
#include "compose/scheduled_send.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "compose/outbox.hpp"
#include "compose/precheck.hpp"
#include "db/connection.hpp"
#include "db/setting_keys.hpp"
#include "html/mail_html.hpp"
#include "notify/notifications.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::compose {
namespace {

const log::Logger& _log() {
  static const log::Logger logger("scheduler.send", log::Level::info);
  return logger;
}

// An empty subject is shown as 「（无主题）」 so that the notification still names something; a subject
// made only of spaces is quoted as it is.
std::string _quoted(const std::string& subject) { return "「" + (subject.empty() ? std::string("（无主题）") : subject) + "」"; }

// Back to the user's desk. Only a draft still scheduled: one the user took
// back meanwhile keeps what the user did.
void _return_to_editing(long long draft_id, const std::string& title, const std::string& body) {
  // Clearing send_at along with the status takes the draft out of the query in send_due_drafts, so
  // the next tick does not pick it up again.
  db::get_conn().run(
      "UPDATE user_drafts SET status = 'editing', send_at = NULL, updated_at = datetime('now') "
      "WHERE id = ? AND status = 'scheduled'",
      {draft_id});
  notify::add_notification(notify::NOTIFY_COMPOSE, title, body);
}

std::vector<std::string> _attachment_names(long long draft_id) {
  std::vector<std::string> names;
  for (const auto& row :
       db::get_conn().all("SELECT filename FROM user_draft_attachments WHERE draft_id = ? ORDER BY id", {draft_id}))
    names.push_back(row.text("filename"));
  return names;
}

// One due draft; true when it was sent.
bool _send_one(long long id, const std::string& subject, const std::string& body_html,
               const ScheduledSendOptions& options) {
  const std::string quoted = _quoted(subject);
  try {
    auto issues = draft_rule_issues(id, subject, body_html);
    if (has_blocker(issues)) {
      std::vector<std::string> messages;
      // Warnings neither stop the draft nor reach the notification: with an unmentioned attachment
      // as the only issue, has_blocker is false and the draft goes on to the AI review.
      for (const auto& issue : issues)
        if (issue.severity == SEVERITY_BLOCKER) messages.push_back(issue.message);
      _return_to_editing(id, SCHEDULED_RETURNED, quoted + "发送前检查未通过：" + text::join(messages, "；"));
      return false;
    }
    // Only a JSON false switches the review off; any other value leaves it on, provided a reviewer
    // was passed in. The reviewer is tested first because calling an empty std::function throws.
    if (options.ai_review && db::read_setting("ai_send_review") != Json(false)) {
      std::vector<std::string> blockers;
      // The inner try keeps a failed review apart from a failed send: blockers stays empty and
      // control falls through to the sending below, where the outer handler would have returned
      // the draft.
      try {
        blockers = options.ai_review(subject, html::html_to_plain_text(body_html), _attachment_names(id));
      } catch (const std::exception& e) {
        _log().warning("草稿 {} 的 AI 审查失败，照常发送: {}", id, e.what());
      }
      if (!blockers.empty()) {
        // Five findings are cut to the first three. The size test matters because resize would pad
        // a shorter list with empty strings.
        if (blockers.size() > SCHEDULED_AI_BLOCKERS_SHOWN) blockers.resize(SCHEDULED_AI_BLOCKERS_SHOWN);
        _return_to_editing(id, SCHEDULED_RETURNED, quoted + "AI 审查发现问题：" + text::join(blockers, "；"));
        return false;
      }
    }
    send_user_draft(id, options.smtp);
    notify::add_notification(notify::NOTIFY_COMPOSE, SCHEDULED_SENT, quoted + "已按计划发出");
    return true;
  } catch (const std::exception& e) {
    _log().error("定时草稿 {} 发送失败: {}", id, e.what());
    _return_to_editing(id, SCHEDULED_FAILED, quoted + "：" + e.what());
    return false;
  }
}

}  // namespace

ScheduledSendResult send_due_drafts(std::chrono::sys_seconds now, const ScheduledSendOptions& options,
                                    std::stop_token stop) {
  struct Due {
    long long id;
    timeutil::SysSeconds when;
    std::string subject, body_html;
  };
  std::vector<Due> due;
  for (const auto& row : db::get_conn().all(
           "SELECT id, send_at, subject, body_html FROM user_drafts WHERE status = 'scheduled' AND send_at IS NOT NULL "
           "ORDER BY id")) {
    // Instants are compared here and not in SQL, since text order misleads once offsets appear:
    // 09:00+08:00 is earlier than 02:00+00:00 on the same date. A time equal to now is already
    // due.
    auto when = timeutil::parse_local_instant(row.text("send_at"));
    if (!when || *when > now) continue;
    due.push_back({row.integer("id"), *when, row.text("subject"), row.text("body_html")});
  }
  // The rows arrive by id and the sort is stable, so equal times keep id order: 4 at 10:00, 7 at
  // 09:00 and 9 at 10:00 go out as 7, 4, 9.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.when < b.when; });
  ScheduledSendResult result;
  for (const auto& d : due) {
    // Drafts not reached keep status "scheduled" and their past send_at, so a later call finds
    // them due again.
    if (stop.stop_requested()) break;
    if (_send_one(d.id, d.subject, d.body_html, options)) ++result.sent;
    else ++result.returned;
  }
  return result;
}

}  // namespace velmo::compose
