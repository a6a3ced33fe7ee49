// Storing fetched messages: one `emails` row per (account, folder, UID), its
// attachment files and rows, and the derived columns (snippet, date, date_sort,
// remote image count, and the body text of an HTML-only message). The full-text row follows by the table's insert trigger.
//
// Several threads may store the same message (the forward sync and the history
// backfill): the insert is INSERT OR IGNORE on the unique key, and only the
// thread whose insert created the row writes attachments, so a message never
// gets a second set. Each statement commits on its own: there is no
// transaction spanning a chunk, so the checkpoint a caller writes after a chunk
// is the resume point.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mail/mime.hpp"
#include "util/time.hpp"

namespace velmo::store {

inline constexpr size_t SNIPPET_CHARS = 180;
// Longest body stored, per body, in bytes. Longer ones are cut on a character
// boundary with a log line: the full text stays on the server, and the
// full-text index of a body grows with its length.
inline constexpr size_t MAX_STORED_BODY_BYTES = 10u << 20;

struct StoredMessage {
  long long id = 0;
  bool inserted = false;  // false: the row already existed
};

// Stores one message; never stores it twice. Attachments with empty content
// get neither a file nor a row; a file that cannot be written is skipped with a
// log line (no row). Throws db::SqliteError when the row cannot be written.
StoredMessage store_message(long long account_id, const std::string& folder, const mail::ParsedMessage& message);

// The text a message is shown to the AI, searched and summarised by: the
// plain-text body, or when that is blank the text of the HTML body (through
// html_to_plain_text, cut like a stored body). Stored as body_text, so the
// message view, the prompts, the snippet and the index all read the same text.
std::string body_text_of(std::string_view body_text, std::string_view body_html);

// The trimmed plain text with runs of white space as one blank, its first 180 characters.
std::string make_snippet(std::string_view body_text);

struct DateColumns {
  std::optional<std::string> date;       // ISO 8601 in the message's own offset
  std::optional<std::string> date_sort;  // the instant in UTC, "+00:00"; null when unusable
};
// A date without an offset is local time; one whose UTC instant falls outside
// the years 1000 to 9998 keeps `date` but gets no `date_sort` (sort keys are
// compared as text and must have four-digit years).
DateColumns date_columns(const std::optional<timeutil::IsoDateTime>& date);

}  // namespace velmo::store
