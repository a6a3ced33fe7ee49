// Time helpers. Only the C library's localtime_r knows the computer's zone; all
// other arithmetic is on sys_seconds.
#include "util/time.hpp"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace velmo::timeutil {
namespace {
using namespace std::chrono;

// Whole seconds to and from time_t directly: a detour through system_clock's
// nanosecond time points overflows past the year 2262, so a send time set in
// 2999 would come back as a date in the 1800s.
std::time_t _time_t(SysSeconds t) { return static_cast<std::time_t>(t.time_since_epoch().count()); }
SysSeconds _sys_seconds(std::time_t t) { return SysSeconds{seconds{t}}; }

// Reads exactly `n` decimal digits at `pos`. `out` is written only on success, and a field running
// past the end is refused before any character is read.
bool _digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string _format(SysSeconds t, const char* layout) {
  // floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  hh_mm_ss hms{t - dp};
  return fmt::format(fmt::runtime(layout), static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<SysSeconds> _make(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February or month 13. Negative values need no test, since
  // _digits() cannot produce them. A leap second written as :60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

std::string format_sql_utc(SysSeconds t) { return _format(t, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"); }

std::string utc_now_sql() { return format_sql_utc(floor<seconds>(system_clock::now())); }

std::optional<SysSeconds> parse_sql_utc(std::string_view s) {
  // Accepts whatever parse_iso8601() does; an offset, if written, is already taken into account in
  // `utc`.
  auto iso = parse_iso8601(s);
  if (!iso) return std::nullopt;
  return iso->utc;
}

std::optional<IsoDateTime> parse_iso8601(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test comes first, so the fixed positions 4 and 7 can be read.
  if (s.size() < 10 || !_digits(s, 0, 4, y) || s[4] != '-' || !_digits(s, 5, 2, mo) || s[7] != '-' ||
      !_digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    // An hour needs its minutes: "2024-05-01T10" ends where the colon should be and is refused.
    if (!_digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !_digits(s, pos + 3, 2, mi)) {
      return std::nullopt;
    }
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!_digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      // The digits of a fraction are checked and then dropped, so 10:00:00.999 becomes 10:00:00. A
      // mark without digits is refused.
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
      }
    }
  }
  IsoDateTime out;
  // An offset can only follow a time, because whatever comes after the date must begin with "T" or
  // a space.
  if (pos < s.size()) {
    char sign = s[pos];
    if (sign == 'Z' || sign == 'z') {
      if (pos + 1 != s.size()) return std::nullopt;
      out.has_offset = true;
    } else if (sign == '+' || sign == '-') {
      int oh, om = 0;
      if (!_digits(s, pos + 1, 2, oh)) return std::nullopt;
      size_t p = pos + 3;
      if (p < s.size()) {
        // The colon is optional, so +08, +0800 and +08:00 all give the same offset, but a colon
        // with no minutes after it fails.
        if (s[p] == ':') ++p;
        if (!_digits(s, p, 2, om)) return std::nullopt;
        p += 2;
      }
      if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
      out.has_offset = true;
      // The sign covers hours and minutes together: -05:30 gives -(18,000 + 1,800) = -19,800.
      out.offset_seconds = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  auto local = _make(y, mo, d, h, mi, sec);
  if (!local) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 10:00+08:00 is 02:00 UTC.
  out.utc = *local - seconds{out.offset_seconds};
  return out;
}

std::string format_iso_utc(SysSeconds t) { return _format(t, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00"); }

std::string format_iso_offset(SysSeconds t, int offset_seconds) {
  std::string base = _format(t + seconds{offset_seconds}, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}");
  // The sign is printed separately, so the division works on the magnitude: -19,800 gives 5 hours
  // and 30 minutes, written -05:30. Dividing the negative number would put a minus on both parts.
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return base + fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

std::string format_local(SysSeconds t) {
  std::time_t tt = _time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string format_chinese_local(SysSeconds t) {
  // Starts with Sunday because tm_wday counts from Sunday as 0.
  static const char* const WEEKDAYS[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  std::time_t tt = _time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d年%d月%d日 %s %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                WEEKDAYS[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
  return buf;
}

std::string format_local_iso(SysSeconds t) {
  std::time_t tt = _time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_gmtoff is the offset in seconds east of UTC in force at `t`, daylight saving included, so a
  // summer and a winter date can carry different offsets.
  return format_iso_offset(t, static_cast<int>(tm.tm_gmtoff));
}

std::string local_date_today() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::optional<SysSeconds> parse_local_instant(std::string_view s) {
  // Sixteen characters are the shortest date with a time, "YYYY-MM-DDTHH:MM". This also turns away
  // a bare date, which parse_iso8601() would accept as midnight.
  if (s.size() < 16 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  auto parsed = parse_iso8601(s);
  if (!parsed) return std::nullopt;
  if (parsed->has_offset) return parsed->utc;
  // Without an offset the parser read the wall-clock fields as UTC; read them
  // again as local time (mktime decides daylight saving itself).
  const std::time_t wall = _time_t(parsed->utc);
  std::tm fields{};
  // Gets back the fields as they were written. On a computer at +08:00, "2026-12-20T09:30" gives
  // 09:30 here, and mktime turns that into 01:30 UTC.
  if (!gmtime_r(&wall, &fields)) return std::nullopt;
  fields.tm_isdst = -1;
  const std::time_t local = std::mktime(&fields);
  // mktime reports failure as -1, so the real instant one second before the epoch is refused as
  // well.
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return _sys_seconds(local);
}

}  // namespace velmo::timeutil
