// Time stamps: SQLite-style UTC text, ISO 8601 parsing with offsets, local time.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::timeutil {

using SysSeconds = std::chrono::sys_seconds;

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime('now').
std::string utc_now_sql();
std::string format_sql_utc(SysSeconds t);
// Parses "YYYY-MM-DD HH:MM:SS" (UTC).
std::optional<SysSeconds> parse_sql_utc(std::string_view s);

struct IsoDateTime {
  SysSeconds utc;           // the instant
  int offset_seconds = 0;   // the offset it was written with
  bool has_offset = false;  // false: no offset given (taken as UTC)
};

// Parses ISO 8601 date-times: "2024-05-01", "2024-05-01T10:00", "2024-05-01 10:00:00",
// fractions of a second, "Z", "+08:00", "+0800", "+08". Nothing when it is not a date.
std::optional<IsoDateTime> parse_iso8601(std::string_view s);

// A date and time as the user's clock shows it, or with an explicit offset, as
// an instant: "2026-12-20T09:30" is 09:30 on this computer's local time,
// "2026-12-20T09:30+08:00" that instant wherever the computer is. A date
// without a time is nothing.
std::optional<SysSeconds> parse_local_instant(std::string_view s);

// "2024-05-01T02:00:00+00:00"
std::string format_iso_utc(SysSeconds t);
// "2024-05-01T10:00:00+08:00" for the given offset.
std::string format_iso_offset(SysSeconds t, int offset_seconds);

// Local time of the computer, "YYYY-MM-DD HH:MM:SS".
std::string format_local(SysSeconds t);
// Local time of the computer as ISO 8601 with its offset, "2025-03-01T17:15:00+08:00".
std::string format_local_iso(SysSeconds t);
// Local time as a Chinese reader writes it: "2026年12月18日 周五 05:40".
std::string format_chinese_local(SysSeconds t);
// Today's local date "YYYY-MM-DD".
std::string local_date_today();

}  // namespace velmo::timeutil
