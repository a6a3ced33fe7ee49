// The daily digest: one page per local calendar day in `digest_history` with
// the day's counts, a seven-day trend, counts per category and per account,
// the messages that still need a reply and the important ones, and, when the
// AI brief is on, the brief's Markdown text. The statistics are local SQL and
// counting, never a model call.
//
// The window is the last seven days by the messages' sort key (UTC text,
// compared with the local date seven days back, as stored) plus messages
// without a date, newest first. Days, "today" and the trend use the
// computer's local time; a message date without an offset counts as local.
//
// Every function takes `now` so that the scheduler's clock (and tests) decide
// what "today" is. Any thread; the calling thread's database connection.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::ai {

inline constexpr size_t DIGEST_NEED_REPLY_CAP = 20;
inline constexpr size_t DIGEST_IMPORTANT_CAP = 10;
inline constexpr int DIGEST_LIST_DAYS = 14;  // dates listed by the digest page

inline constexpr const char* DIGEST_NONE = "暂无摘要";
inline constexpr const char* DIGEST_NOT_IMPORTANT = "该邮件不在重要邮件列表中";

// The local date of an instant, "YYYY-MM-DD".
std::string local_date_of(std::chrono::sys_seconds t);
// The local date of a stored message date (ISO 8601; without an offset it is
// already local); nothing when it does not parse.
std::optional<std::string> message_local_date(std::string_view stored_date);

// The statistics of the local day of `now` (no dismissals, no brief).
Json collect_digest_stats(std::chrono::sys_seconds now);

// Builds and stores today's statistical digest (a rebuild keeps the day's
// dismissals and brief text), notifies "今日邮件摘要已生成", returns the content.
Json build_digest(std::chrono::sys_seconds now);
// Stores today's statistics with `text` as the AI brief (keeps dismissals);
// no notification. Returns the content.
Json store_brief(std::string_view text, std::chrono::sys_seconds now);

bool digest_exists_for(std::string_view date);

// The page: `dates` (newest first, at most 14), `digest` (the newest, with
// dismissed entries left out of `important`, without `agent_brief` unless
// `brief_enabled`; null when there is none), `generated_at` (when that digest
// was stored, local time; null without one) and `live` (the overview's counts
// as of `now`, unread over the whole mailbox).
Json digest_page(bool brief_enabled,
                 std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// Hides a message from the newest digest's important list for the rest of
// that day. Error not_found DIGEST_NONE / DIGEST_NOT_IMPORTANT.
void dismiss_important(long long email_id);

// "H:M" of the daily digest time as (hour, minute); nothing when it does not
// parse (the digest is then never due).
std::optional<std::pair<int, int>> parse_digest_time(std::string_view value);
// Whether the local clock at `now` is at or past `hh:mm`.
bool local_time_reached(std::chrono::sys_seconds now, std::pair<int, int> hh_mm);

}  // namespace velmo::ai
