// Message rows, attachment files, and the derived columns.
#include "store/message_store.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <cstdio>
#include <memory>
#include <system_error>

#include "html/mail_html.hpp"
#include "db/connection.hpp"
#include "store/account_files.hpp"
#include "store/threads.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {
using namespace std::chrono;

// Length of a white-space character at s[i] (ASCII and the Unicode spaces that
// mail text uses: no-break, ideographic, the typographic ones), or 0.
size_t _space_len(std::string_view s, size_t i) {
  // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  // U+0085 and U+00A0. The length tests here and below let the text end in the middle of a
  // character.
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned char c1 = u(i + 1), c2 = u(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                        // U+1680
    // In well-formed text this is U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width
    // space U+200B (last byte 0x8B) is not counted as white space.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                        // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                        // U+3000
  }
  return 0;
}

std::string _cut_body(std::string body, long long account_id, long long uid, const char* which) {
  if (body.size() <= MAX_STORED_BODY_BYTES) return body;
  // body[n] is the first byte dropped. While it is a continuation byte, the cut moves back to the
  // lead byte, so a three-byte character that starts one byte before the limit is dropped whole.
  size_t n = MAX_STORED_BODY_BYTES;
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  // Logged before the resize, while body.size() is still the full length.
  log::Logger("sync[" + std::to_string(account_id) + "]")
      .warning("UID {}: {} body of {} bytes stored cut to {} bytes", uid, which, body.size(), n);
  body.resize(n);
  return body;
}

// An empty list gives "[]" and not "null", because the value starts out as an array. Items are
// made valid UTF-8 first, as JSON text requires.
std::string _json_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(text::to_valid_utf8(s));
  return dump_json(list);
}

// The UTC offset of the computer's zone at a local wall-clock time, or nothing
// when the C library cannot place it.
std::optional<int> _local_offset(timeutil::SysSeconds wall) {
  // `wall` holds a clock reading in a UTC type with no zone applied, so splitting it gives back
  // the fields as the message wrote them.
  auto dp = floor<days>(wall);
  year_month_day ymd{dp};
  hh_mm_ss hms{wall - dp};
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  // -1 makes mktime work out daylight saving for that date; 0 would declare standard time and
  // could move summer dates by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // Filled in by mktime as seconds east of UTC: 28800 for +08:00.
  return static_cast<int>(tm.tm_gmtoff);
}

// The year is tested in UTC, not as written: 00:30 on 1 January 1000 at +08:00 is still year 999
// and fails.
bool _sortable(timeutil::SysSeconds utc) {
  int y = static_cast<int>(year_month_day{floor<days>(utc)}.year());
  return y >= 1000 && y <= 9998;
}

// Cuts by the same rule as _cut_body, but without a log line.
std::string _cut_utf8(std::string s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

// Plain text that is not blank comes back unchanged, untrimmed and uncut; store_message has done
// both before calling. With no HTML either, the blank text is returned as it is.
std::string body_text_of(std::string_view body_text, std::string_view body_html) {
  if (!text::trim(body_text).empty() || body_html.empty()) return std::string(body_text);
  return _cut_utf8(html::html_to_plain_text(body_html), MAX_STORED_BODY_BYTES);
}

std::string make_snippet(std::string_view body_text) {
  std::string out;
  bool pending_space = false;
  size_t chars = 0;
  for (size_t i = 0; i < body_text.size() && chars < SNIPPET_CHARS;) {
    if (size_t n = _space_len(body_text, i)) {
      // White space before the first character is dropped since `out` is still empty, and white
      // space at the end is never written because no character follows it.
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The blank counts towards the limit; without this break a 181st character would follow it.
      if (++chars == SNIPPET_CHARS) break;
    }
    size_t len = 1;
    auto c = static_cast<unsigned char>(body_text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // substr stops at the end of the text, so a character broken off there is copied in part and
    // left to to_valid_utf8 below.
    out.append(body_text.substr(i, len));
    i += len;
    ++chars;
  }
  return text::to_valid_utf8(out);
}

DateColumns date_columns(const std::optional<timeutil::IsoDateTime>& date) {
  DateColumns out;
  if (!date) return out;
  if (date->has_offset) {
    // A message of 02:00 at +08:00 keeps that time in `date`, while `date_sort` gets 18:00 UTC of
    // the day before.
    out.date = timeutil::format_iso_offset(date->utc, date->offset_seconds);
    if (_sortable(date->utc)) out.date_sort = timeutil::format_iso_utc(date->utc);
    return out;
  }
  // No zone: the wall-clock time is written as it is and taken as local time.
  std::string with_offset = timeutil::format_iso_offset(date->utc, 0);
  // Removes the six characters of "+00:00"; without a zone, `utc` holds the wall-clock time, so
  // that offset would be a false statement.
  out.date = with_offset.substr(0, with_offset.size() - 6);
  if (auto offset = _local_offset(date->utc)) {
    // Local time minus the offset is UTC: 10:00 with 28800 seconds gives 02:00. When no offset is
    // found, only `date` is set.
    timeutil::SysSeconds utc = date->utc - seconds{*offset};
    if (_sortable(utc)) out.date_sort = timeutil::format_iso_utc(utc);
  }
  return out;
}

StoredMessage store_message(long long account_id, const std::string& folder, const mail::ParsedMessage& m) {
  db::Connection& c = db::get_conn();
  // Trimmed before the cut, so that surrounding white space doesn't use up the limit.
  std::string body_text = _cut_body(std::string(text::trim(m.body_text)), account_id, m.uid, "text");
  std::string body_html = _cut_body(m.body_html, account_id, m.uid, "HTML");
  // Has to come before the INSERT, which takes both the snippet and the stored text from this
  // value.
  body_text = body_text_of(body_text, body_html);
  DateColumns dates = date_columns(m.date);
  bool has_attachments = false;
  // Uses the same test as the file loop below: an attachment without content doesn't count.
  for (const auto& a : m.attachments) has_attachments = has_attachments || !a.payload.empty();
  bool read = m.flags.count("\\Seen") > 0;
  bool starred = m.flags.count("\\Flagged") > 0;
  bool answered = m.flags.count("\\Answered") > 0;
  bool forwarded = m.flags.count("$Forwarded") > 0;

  // The thread first, so that the row is written once with it. A message
  // the grouping fails on is stored unthreaded (shown alone) and picked up by
  // the next start's pass.
  std::optional<long long> thread;
  // Spares a message already stored the grouping. It is only a shortcut: another thread may insert
  // the row after this check, and OR IGNORE settles that case.
  if (!c.scalar("SELECT 1 FROM emails WHERE account_id = ? AND folder = ? AND uid = ?", {account_id, folder, m.uid})) {
    try {
      thread = thread_for_new(account_id, m, dates.date_sort.value_or(dates.date.value_or("")));
    } catch (const std::exception& e) {
      log::Logger("threads").warning("UID {} 未能归入会话: {}", m.uid, e.what());
    }
  }
  c.run_vec(
      "INSERT OR IGNORE INTO emails(account_id, folder, uid, message_id, subject, sender_name, sender_email,"
      " recipients, cc, date, date_sort, snippet, body_text, body_html, remote_img_count, is_read, starred,"
      " answered, forwarded, has_attachments, in_reply_to, refs, thread_id, list_unsubscribe, unsubscribe_one_click,"
      " headers_done) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
      {account_id, folder, m.uid, std::string(text::trim(m.message_id)), m.subject, m.sender_name, m.sender_email,
       _json_list(m.recipients), _json_list(m.cc), dates.date, dates.date_sort, make_snippet(body_text), body_text,
       body_html, html::count_remote_images(body_html), read, starred, answered, forwarded, has_attachments,
       m.in_reply_to, text::join(m.references, " "), thread, m.list_unsubscribe, m.unsubscribe_one_click});
  StoredMessage out;
  // Read directly after the INSERT, as changes() speaks of the latest one. An ignored insert
  // leaves last_insert_id at an older row, so the id is taken only in this branch.
  if (c.changes() > 0) {
    out.id = c.last_insert_id();
    out.inserted = true;
  } else {
    // The id of the row that was there first, or 0 when none is found.
    out.id = c.scalar("SELECT id FROM emails WHERE account_id = ? AND folder = ? AND uid = ?",
                      {account_id, folder, m.uid})
                 .value_or(0);
    return out;
  }

  // Only the thread whose insert created the row gets here.
  std::filesystem::path dir = attachments_dir(account_id, out.id);
  // `i` counts the skipped empty attachments too, so with the second of three empty the files
  // start with "0_" and "2_". The prefix also keeps attachments of the same name apart.
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const mail::ParsedAttachment& a = m.attachments[i];
    if (a.payload.empty()) continue;
    std::string name = safe_attachment_name(a.filename, i);
    std::filesystem::path path = dir / (std::to_string(i) + "_" + name);
    std::error_code ec;
    // Called only once there is content to write, so a message without any gets no directory; one
    // that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(ec ? nullptr : fsutil::open_for_write(path), std::fclose);
    // The flush brings out write errors still held in the buffer, such as a full disk; the result
    // of fclose is not looked at.
    bool written = f && std::fwrite(a.payload.data(), 1, a.payload.size(), f.get()) == a.payload.size() &&
                   std::fflush(f.get()) == 0;
    if (!written) {
      log::Logger("sync[" + std::to_string(account_id) + "]")
          .warning("UID {}: attachment {} not written ({}); skipped", m.uid, i, ec ? ec.message() : "write failed");
      // The file is closed before the partial copy is removed. The log line comes first because
      // remove() overwrites `ec`.
      f.reset();
      std::filesystem::remove(path, ec);
      continue;
    }
    // Closed before the row is added, so the row points to a completely written file.
    f.reset();
    c.run("INSERT INTO attachments(email_id, filename, mime, size, path, cid) VALUES(?, ?, ?, ?, ?, ?)",
          {out.id, name, a.content_type, static_cast<long long>(a.payload.size()), path.string(), a.cid});
  }
  return out;
}

}  // namespace velmo::store
