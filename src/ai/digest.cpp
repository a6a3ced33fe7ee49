// The daily digest: statistics over the window, storage per local day,
// dismissals of important entries.
#include "ai/digest.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/categories.hpp"
#include "db/connection.hpp"
#include "notify/notifications.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::ai {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Computes the day's mail statistics in one pass over recent messages and keeps one JSON document
// per local date in digest_history. build_digest and store_brief both go through _today, which
// recounts everything and then carries over what the stored row alone knows: dismissals and, for a
// rebuild, the brief text. The page reads the newest row, hides dismissed entries and adds freshly
// counted figures. Dismissing edits only the id list in the newest row, so the stored important
// list may still hold hidden entries and readers have to filter it.
std::optional<sys_days> _parse_day(std::string_view day) {
  auto parsed = timeutil::parse_iso8601(day.substr(0, 10));
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(parsed->utc);
}

// Zero padding matters because these strings are compared and sorted as text: 2024-3-2 would sort
// after 2024-10-01, while 2024-03-02 sorts before it.
std::string _format_day(sys_days d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string _sender(const db::Row& r) {
  std::string name = r.text("sender_name");
  return name.empty() ? r.text("sender_email") : name;
}

// Keeps a missing date as JSON null instead of empty text.
Json _opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only critical and high entries are ranked, so everything that is not critical can share rank 1.
int _importance_rank(std::string_view level) { return level == "critical" ? 0 : 1; }

// Today's stored content, or nothing.
std::optional<Json> _stored(std::string_view date) {
  // A row whose content does not parse or is not an object counts as absent, so a rebuild replaces
  // it instead of failing.
  auto row = db::get_conn().one("SELECT content_json FROM digest_history WHERE date = ?", {date});
  if (!row) return std::nullopt;
  try {
    Json content = Json::parse(row->text("content_json"));
    if (content.is_object()) return content;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reads both list shapes in the content: bare ids in dismissed_important and objects with email_id
// in important. [5, {"email_id": 7}, "x"] gives 5 and 7; a missing field gives an empty list.
std::vector<long long> _ids(const Json& content, const char* field) {
  std::vector<long long> out;
  if (!content.contains(field) || !content[field].is_array()) return out;
  for (const auto& v : content[field]) {
    if (v.is_number_integer()) out.push_back(v.get<long long>());
    else if (v.is_object() && v.contains("email_id") && v["email_id"].is_number_integer())
      out.push_back(v["email_id"].get<long long>());
  }
  return out;
}

Json _without_dismissed(const Json& important, const std::vector<long long>& dismissed) {
  const std::set<long long> hidden(dismissed.begin(), dismissed.end());
  Json out = Json::array();
  for (const auto& entry : important) {
    // An entry without an id cannot be matched to a dismissal and stays visible.
    if (!entry.contains("email_id") || !hidden.count(entry["email_id"].get<long long>())) out.push_back(entry);
  }
  return out;
}

// Each date has one row, so a second save on the same day overwrites the content and renews
// created_at, which the page shows as the generation time.
void _save(const std::string& date, const Json& content) {
  db::get_conn().run(
      "INSERT INTO digest_history(date, content_json) VALUES (?, ?) "
      "ON CONFLICT(date) DO UPDATE SET content_json = excluded.content_json, created_at = datetime('now')",
      {date, dump_json(content)});
}

// Steps shared by build_digest and store_brief: today's statistics with the
// day's dismissals carried over (and, for a rebuild, the brief text).
Json _today(std::chrono::sys_seconds now, bool keep_brief) {
  Json content = collect_digest_stats(now);
  if (auto old = _stored(content["date"].get<std::string>())) {
    std::vector<long long> dismissed = _ids(*old, "dismissed_important");
    if (old->contains("dismissed_important")) {
      content["dismissed_important"] = dismissed;
      // The list was already capped by collect_digest_stats, so dismissals shorten it: 10 entries
      // with 2 dismissed leave 8.
      content["important"] = _without_dismissed(content["important"], dismissed);
    }
    if (keep_brief && old->contains("agent_brief") && (*old)["agent_brief"].is_string())
      content["agent_brief"] = (*old)["agent_brief"];
  }
  return content;
}

}  // namespace

std::string local_date_of(std::chrono::sys_seconds t) { return timeutil::format_local(t).substr(0, 10); }

// On a computer at UTC+8, "2024-05-01T23:30:00Z" falls on 2024-05-02, while the same text without
// the Z stays on 2024-05-01.
std::optional<std::string> message_local_date(std::string_view stored_date) {
  auto parsed = timeutil::parse_iso8601(stored_date);
  if (!parsed) return std::nullopt;
  // Without an offset the parser took the wall-clock fields as UTC: they are
  // the local date as written.
  if (!parsed->has_offset) return timeutil::format_sql_utc(parsed->utc).substr(0, 10);
  return local_date_of(parsed->utc);
}

Json collect_digest_stats(std::chrono::sys_seconds now) {
  const std::string today = local_date_of(now);
  // The local date is handled as a plain calendar day from here on, so stepping back whole days is
  // not disturbed by clock changes.
  const sys_days today_day = _parse_day(today).value_or(std::chrono::floor<std::chrono::days>(now));
  std::vector<std::string> trend_days;
  // Oldest day first: for 2024-03-02 this gives 2024-02-25 up to 2024-03-02, seven days including
  // today.
  for (int back = 6; back >= 0; --back) trend_days.push_back(_format_day(today_day - std::chrono::days(back)));
  // One day further back than the trend. For 2024-03-02 the window opens at 2024-02-24, whose
  // messages can appear in the lists and the unread count but have no trend bar.
  const std::string window_start = _format_day(today_day - std::chrono::days(7));

  Json by_category = Json::object();
  // Starting each known category at zero keeps quiet ones in the output; the count below skips
  // categories without a key here.
  for (const auto& c : categories()) by_category[c.key] = 0;
  std::map<std::string, int> trend;
  for (const auto& d : trend_days) trend[d] = 0;

  int new_today = 0, unread = 0, auto_archived = 0;
  Json accounts = Json::array();
  // Holds positions rather than pointers, because growing the accounts array may move its
  // elements.
  std::map<long long, size_t> account_slot;
  Json need_reply = Json::array();
  std::vector<Json> important;

  auto& conn = db::get_conn();
  // The comparison is on text: "2024-02-24T08:00" is not less than "2024-02-24", so the first day
  // is included whole. Rows without any date pass the filter and sort last. A sent draft marks the
  // message as answered, while one pending review only sets has_draft.
  conn.each(
      "SELECT e.id, e.account_id, a.email AS account_email, a.color, e.subject, e.sender_name, e.sender_email, "
      "e.date, COALESCE(e.date_sort, e.date) AS date_key, e.is_read, e.archived_local, e.category, e.importance, "
      "e.needs_reply, e.reply_reason, "
      "EXISTS(SELECT 1 FROM user_drafts d WHERE d.in_reply_to = e.id AND d.status = 'sent') AS answered, "
      "EXISTS(SELECT 1 FROM user_drafts d WHERE d.in_reply_to = e.id AND d.status IN ('pending_review', 'sent')) "
      "  AS has_draft "
      "FROM emails e JOIN accounts a ON a.id = e.account_id "
      "WHERE COALESCE(e.date_sort, e.date) IS NULL OR COALESCE(e.date_sort, e.date) >= ? "
      "ORDER BY date_key DESC, e.id DESC",
      {window_start}, [&](const db::Row& r) {
        const long long account_id = r.integer("account_id");
        auto slot = account_slot.find(account_id);
        // An account gets its slot at its first row, so accounts without mail in the window are
        // missing and the others are ordered by their newest message.
        if (slot == account_slot.end()) {
          slot = account_slot.emplace(account_id, accounts.size()).first;
          accounts.push_back(Json{{"email", r.text("account_email")}, {"color", r.text("color")}, {"count", 0},
                                  {"unread", 0}});
        }
        Json& account = accounts[slot->second];
        const bool archived = r.integer("archived_local") != 0;
        const std::string category = r.text("category");
        if (!r.integer("is_read") && !archived) {
          ++unread;
          account["unread"] = account["unread"].get<int>() + 1;
        }
        if (archived && category == "promo") ++auto_archived;
        const auto day = message_local_date(r.text("date"));
        // Archived messages count as new today and in their category, but not in the trend or as
        // unread. The day comes from the message's own date, not from the sort key used for the
        // window.
        if (day && *day == today) {
          ++new_today;
          account["count"] = account["count"].get<int>() + 1;
          if (by_category.contains(category)) by_category[category] = by_category[category].get<int>() + 1;
        }
        if (day && !archived) {
          if (auto t = trend.find(*day); t != trend.end()) ++t->second;
        }
        // Archived mail has been counted by now and must not enter the two lists that ask for the
        // user's attention.
        if (archived) return true;
        if (r.integer("needs_reply") && !r.integer("answered")) {
          need_reply.push_back(Json{{"email_id", r.integer("id")}, {"subject", r.text("subject")},
                                    {"sender", _sender(r)}, {"date", _opt(r.opt_text("date"))},
                                    {"date_key", _opt(r.opt_text("date_key"))}, {"reason", r.text("reply_reason")},
                                    {"has_draft", r.integer("has_draft") != 0}});
        }
        const std::string importance = r.text("importance");
        // Promotional mail is kept out however important it was rated.
        if ((importance == "critical" || importance == "high") && category != "promo") {
          important.push_back(Json{{"email_id", r.integer("id")}, {"subject", r.text("subject")},
                                   {"sender", _sender(r)}, {"date", _opt(r.opt_text("date"))},
                                   {"date_key", _opt(r.opt_text("date_key"))}, {"category", category},
                                   {"importance", importance}, {"reason", r.text("reply_reason")}});
        }
        return true;
      });

  // Critical comes before high, then newer before older: a critical message from Monday precedes a
  // high one from Friday. A missing date counts as empty text and goes last within its rank, and
  // the stable sort keeps the query's order for equal keys.
  std::stable_sort(important.begin(), important.end(), [](const Json& a, const Json& b) {
    const int ra = _importance_rank(a["importance"].get<std::string>());
    const int rb = _importance_rank(b["importance"].get<std::string>());
    if (ra != rb) return ra < rb;
    const std::string ka = a["date_key"].is_string() ? a["date_key"].get<std::string>() : "";
    const std::string kb = b["date_key"].is_string() ? b["date_key"].get<std::string>() : "";
    return ka > kb;
  });
  // Cut only after sorting, or older critical messages could lose their place to newer high ones.
  if (important.size() > DIGEST_IMPORTANT_CAP) important.resize(DIGEST_IMPORTANT_CAP);
  // The total is taken before the cut: with 34 messages waiting, the overview says 34 while the
  // list holds the newest 20.
  const size_t need_reply_total = need_reply.size();
  if (need_reply.size() > DIGEST_NEED_REPLY_CAP) need_reply.erase(need_reply.begin() + DIGEST_NEED_REPLY_CAP, need_reply.end());

  Json trend_out = Json::array();
  for (const auto& d : trend_days) trend_out.push_back(Json{{"day", d}, {"count", trend[d]}});

  return Json{{"date", today},
              {"overview",
               {{"new_today", new_today}, {"unread", unread}, {"auto_archived", auto_archived},
                {"need_reply", need_reply_total}}},
              {"by_category", by_category},
              {"trend", trend_out},
              {"by_account", accounts},
              {"need_reply", need_reply},
              {"important", important}};
}

// Saved before notifying, so the page the notification points to already has the digest.
Json build_digest(std::chrono::sys_seconds now) {
  Json content = _today(now, /*keep_brief=*/true);
  const std::string date = content["date"].get<std::string>();
  _save(date, content);
  notify::add_notification(notify::NOTIFY_DIGEST, "今日邮件摘要已生成", "到「每日摘要」页查看", date);
  return content;
}

Json store_brief(std::string_view text, std::chrono::sys_seconds now) {
  // The old brief is not carried over because the next line sets the new text.
  Json content = _today(now, /*keep_brief=*/false);
  content["agent_brief"] = std::string(text);
  _save(content["date"].get<std::string>(), content);
  return content;
}

// Looks only for the row, so one with unreadable content still counts as the day's digest.
bool digest_exists_for(std::string_view date) {
  return db::get_conn().scalar("SELECT COUNT(*) FROM digest_history WHERE date = ?", {date}).value_or(0) > 0;
}

Json digest_page(bool brief_enabled, std::chrono::sys_seconds now) {
  auto& conn = db::get_conn();
  Json dates = Json::array();
  for (const auto& row : conn.all("SELECT date FROM digest_history ORDER BY date DESC LIMIT ?", {DIGEST_LIST_DAYS}))
    dates.push_back(row.text("date"));
  // The figures at the top are counted now, not taken from a snapshot that may
  // predate the first sync; unread counts the whole mailbox, as the list does.
  Json live = collect_digest_stats(now)["overview"];
  // Replaces the windowed count from collect_digest_stats, which would miss unread mail older than
  // the window.
  live["unread"] = conn.scalar("SELECT COUNT(*) FROM emails WHERE is_read = 0 AND archived_local = 0").value_or(0);
  Json generated_at = nullptr;
  Json digest = nullptr;
  if (!dates.empty()) {
    // Read separately from the content, so the time can be present while the digest is null
    // because its content did not parse.
    if (auto row = conn.one("SELECT created_at FROM digest_history WHERE date = ?", {dates[0].get<std::string>()}))
      generated_at = notify::local_time_of_stored(row->text("created_at"));
    if (auto content = _stored(dates[0].get<std::string>())) {
      digest = std::move(*content);
      // Needed on every read, since a dismissal made after the last save is recorded only in the
      // id list.
      if (digest.contains("important") && digest["important"].is_array())
        digest["important"] = _without_dismissed(digest["important"], _ids(digest, "dismissed_important"));
      if (!brief_enabled) digest.erase("agent_brief");
    }
  }
  return Json{{"dates", dates}, {"digest", digest}, {"generated_at", generated_at}, {"live", live}};
}

void dismiss_important(long long email_id) {
  // Reading, changing and writing back the document run in one transaction, so the edit is based
  // on the row it replaces.
  db::tx([&](db::Connection& conn) {
    auto row = conn.one("SELECT date, content_json FROM digest_history ORDER BY date DESC LIMIT 1");
    if (!row) throw Error(ErrorKind::not_found, DIGEST_NONE);
    Json content;
    try {
      content = Json::parse(row->text("content_json"));
    } catch (const std::exception&) {
      throw Error(ErrorKind::not_found, DIGEST_NONE);
    }
    if (!content.is_object()) throw Error(ErrorKind::not_found, DIGEST_NONE);
    // Checked against the stored list, which a dismissal leaves unchanged, so dismissing the same
    // message twice in a row is accepted.
    const auto listed = _ids(content, "important");
    if (std::find(listed.begin(), listed.end(), email_id) == listed.end())
      throw Error(ErrorKind::not_found, DIGEST_NOT_IMPORTANT);
    auto dismissed = _ids(content, "dismissed_important");
    dismissed.push_back(email_id);
    // unique removes only neighbouring duplicates, so the ids are sorted first: 7, 3 and a second
    // 7 become 3, 7.
    std::sort(dismissed.begin(), dismissed.end());
    dismissed.erase(std::unique(dismissed.begin(), dismissed.end()), dismissed.end());
    content["dismissed_important"] = dismissed;
    // created_at is left alone, because hiding an entry does not make the digest newer.
    conn.run("UPDATE digest_history SET content_json = ? WHERE date = ?", {dump_json(content), row->text("date")});
  });
}

// " 8 : 30 " gives (8, 30), while "8" and "8:30:00" give nothing because exactly two parts are
// required. Ranges are not checked: "25:00" gives (25, 0), which the clock never reaches.
std::optional<std::pair<int, int>> parse_digest_time(std::string_view value) {
  auto parts = text::split(value, ':');
  if (parts.size() != 2) return std::nullopt;
  long long h = 0, m = 0;
  if (!text::parse_int64(text::trim(parts[0]), h) || !text::parse_int64(text::trim(parts[1]), m)) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(h), static_cast<int>(m)};
}

// Pairs compare by hour first and by minute only when the hours are equal, so 9:05 is past 8:30.
// localtime_r fills a local buffer, which lets several threads call this at once.
bool local_time_reached(std::chrono::sys_seconds now, std::pair<int, int> hh_mm) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return std::pair<int, int>{tm.tm_hour, tm.tm_min} >= hh_mm;
}

}  // namespace velmo::ai
