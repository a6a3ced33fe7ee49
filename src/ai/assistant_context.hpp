// The texts the assistant's chat routes put in front of the model: the
// context of a few selected messages, and the overview of recent mail that the
// "manager" chat answers from. Both are read from the local copy only and are
// bounded whatever the mailbox holds: at most CONTEXT_MAX_EMAILS messages of
// at most CONTEXT_BODY_CHARS characters each, at most OVERVIEW_MAX_LINES
// overview lines of one line each (mail cannot add lines of its own).
// Any thread; each call reads on its own connection.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velmo::ai {

inline constexpr size_t CONTEXT_MAX_EMAILS = 5;
inline constexpr size_t CONTEXT_BODY_CHARS = 6000;
inline constexpr long long OVERVIEW_MAX_LINES = 150;
inline constexpr size_t OVERVIEW_SNIPPET_CHARS = 60;
inline constexpr const char* MSG_CONTEXT_NEEDED = "需要提供 email_id 或 email_ids 作为上下文";
inline constexpr const char* MSG_EMAIL_NOT_FOUND = "邮件不存在";

struct EmailContext {
  std::string text;      // every message headed "===== 邮件 {id} ====="
  long long account_id;  // the account of the last message
};

// The context of the first CONTEXT_MAX_EMAILS ids, in the order given.
// Raises Error(invalid_input, MSG_CONTEXT_NEEDED) for no ids and
// Error(not_found, MSG_EMAIL_NOT_FOUND) for an id without a message.
EmailContext email_context(const std::vector<long long>& ids);

// "邮箱最近 {days} 天概况：…" over the messages of the last max(days, 1) days
// (local time), of one account or all, newest first.
std::string mailbox_overview(std::optional<long long> account_id, long long days);

}  // namespace velmo::ai
