// The in-app notification centre: short messages that background work leaves
// for the user in the `notifications` table, listed, marked read and deleted by
// the front end (which polls; nothing is pushed).
//
// Producers call add_notification with one of the types below and, where the
// notification is about something, its id as `ref_id` (an account or message
// id, a date, a version). Time stamps are stored in UTC and shown in the
// computer's local time. Any thread; each call is one statement on the calling
// thread's database connection.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::notify {

// Notification types and what their ref_id names.
inline constexpr std::string_view NOTIFY_NEW_MAIL = "new_mail";        // first new message, or the account
inline constexpr std::string_view NOTIFY_ACCOUNT_ERROR = "account_error";  // account
inline constexpr std::string_view NOTIFY_AI_ARCHIVE = "ai_archive";    // first archived message, or the account
inline constexpr std::string_view NOTIFY_AI_DRAFT = "ai_draft";        // the message answered
inline constexpr std::string_view NOTIFY_AI_DRAFT_SUMMARY = "ai_draft_summary";  // account
inline constexpr std::string_view NOTIFY_AI_PROPOSAL = "ai_proposal";  // none
inline constexpr std::string_view NOTIFY_DIGEST = "digest";            // the day (YYYY-MM-DD) or none
inline constexpr std::string_view NOTIFY_COMPOSE = "compose";          // none
inline constexpr std::string_view NOTIFY_UPDATE = "update";            // the version

// Longest title and body kept, in characters; longer texts (a hostile
// subject) end in "…". The body bound is a guard against runaway text, not the
// display length: it lies above what any producer composes on purpose (the AI
// brief's 500 characters with its closing line, an account error's detail of up
// to 300), which are stored whole; the list clamps what it shows.
inline constexpr size_t MAX_TITLE_CHARS = 120;
inline constexpr size_t MAX_BODY_CHARS = 1000;

// Inserts one unread notification; returns its id.
long long add_notification(std::string_view type, std::string_view title, std::string_view body = {},
                           std::optional<std::string> ref_id = std::nullopt);
long long add_notification(std::string_view type, std::string_view title, std::string_view body, long long ref_id);

// {"unread": unread rows in the whole table, "items": at most 50 rows, newest
// first, only unread ones when `unread_only`}. An item has id, type, title,
// body, ref_id, is_read (boolean) and created_at in local time.
Json list_notifications(bool unread_only);
bool mark_notification_read(long long id);  // false: no such notification
void mark_all_notifications_read();
bool delete_notification(long long id);  // false: no such notification
int clear_read_notifications();          // the number of read rows deleted

// A stored UTC time stamp ("YYYY-MM-DD HH:MM:SS") as local ISO 8601 with the
// offset; any other text unchanged.
std::string local_time_of_stored(std::string_view stored);

}  // namespace velmo::notify
