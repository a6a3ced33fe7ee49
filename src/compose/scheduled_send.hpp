// Scheduled drafts whose time has come, sent by the scheduler's tick. Before
// each one goes out it passes the rule check (a blocker sends it back to the
// user) and, when `ai_send_review` is on, the AI review; a draft is never
// left "scheduled" after its turn: it is sent or it returns to "editing" with
// a "compose" notification saying why.
//
// `send_at` is the user's local wall-clock time, or an instant when it carries
// an offset; both are compared as instants with the tick's time, so a draft
// whose time passed while the service was stopped goes out at the first tick.
//
// The AI review is passed in (the scheduler wires the AI task), so this module
// stays below the AI layer.
#pragma once
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "mail/smtp.hpp"

namespace velmo::compose {

inline constexpr const char* SCHEDULED_RETURNED = "定时邮件未发出，草稿已退回写信台";
inline constexpr const char* SCHEDULED_SENT = "定时邮件已发送";
inline constexpr const char* SCHEDULED_FAILED = "定时发送失败，草稿已退回写信台";
inline constexpr size_t SCHEDULED_AI_BLOCKERS_SHOWN = 3;

// Blockers the AI review found in (subject, plain-text body, attachment file
// names); throws when the review itself fails.
using DraftReviewer = std::function<std::vector<std::string>(
    const std::string& subject, const std::string& body_text, const std::vector<std::string>& attachment_names)>;

struct ScheduledSendOptions {
  mail::SmtpOptions smtp;   // tests dial their sink
  DraftReviewer ai_review;  // empty: no AI review
};

struct ScheduledSendResult {
  int sent = 0;
  int returned = 0;  // back to editing: blocked or failed
};

// Sends every due scheduled draft, oldest time first; stops between drafts
// when `stop` is requested.
ScheduledSendResult send_due_drafts(std::chrono::sys_seconds now, const ScheduledSendOptions& options = {},
                                    std::stop_token stop = {});

}  // namespace velmo::compose
