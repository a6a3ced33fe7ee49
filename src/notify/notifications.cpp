// Notification rows: insertion for producers and the queries behind the
// notification routes.
#include "notify/notifications.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace velmo::notify {
namespace {

// Stores notifications and serves them as JSON, with one table holding all the state. Producers go
// through add_notification, which cuts overlong text before the insert; the other calls list, mark
// or delete rows by id or by the is_read flag. The number of rows a statement changed is what
// tells callers whether an id existed.
constexpr int LIST_LIMIT = 50;

// Keeps SQL NULL apart from empty text: NULL becomes JSON null, "" stays "".
Json _nullable(const db::Row& row, std::string_view column) {
  auto v = row.opt_text(column);
  return v ? Json(*v) : Json(nullptr);
}

// Counts UTF-8 characters, not bytes, and the ellipsis is part of the limit: with a limit of 120,
// a text of 121 characters becomes 119 plus "…". The limit must be at least 1, since the
// subtraction is unsigned.
std::string _shortened(std::string_view value, size_t max_chars) {
  if (text::utf8_length(value) <= max_chars) return std::string(value);
  return text::utf8_prefix(value, max_chars - 1) + "…";
}

}  // namespace

long long add_notification(std::string_view type, std::string_view title, std::string_view body,
                           std::optional<std::string> ref_id) {
  auto& c = db::get_conn();
  // is_read and created_at are not given, so they come from the table's defaults.
  c.run("INSERT INTO notifications(type, title, body, ref_id) VALUES(?, ?, ?, ?)",
        {type, _shortened(title, MAX_TITLE_CHARS), _shortened(body, MAX_BODY_CHARS), ref_id});
  return c.last_insert_id();
}

long long add_notification(std::string_view type, std::string_view title, std::string_view body, long long ref_id) {
  return add_notification(type, title, body, std::to_string(ref_id));
}

Json list_notifications(bool unread_only) {
  auto& c = db::get_conn();
  // Counted apart from the list because the list is capped: with 60 unread rows, `unread` is 60
  // while `items` holds 50.
  long long unread = c.scalar("SELECT COUNT(*) FROM notifications WHERE is_read = 0").value_or(0);
  auto rows = c.all(unread_only ? "SELECT * FROM notifications WHERE is_read = 0 ORDER BY id DESC LIMIT ?"
                                : "SELECT * FROM notifications ORDER BY id DESC LIMIT ?",
                    {LIST_LIMIT});
  Json items = Json::array();
  for (const auto& row : rows) {
    items.push_back(Json{{"id", row.integer("id")},
                         {"type", row.text("type")},
                         {"title", row.text("title")},
                         {"body", _nullable(row, "body")},
                         {"ref_id", _nullable(row, "ref_id")},
                         {"is_read", row.integer("is_read") != 0},
                         {"created_at", local_time_of_stored(row.text("created_at"))}});
  }
  return Json{{"unread", unread}, {"items", std::move(items)}};
}

bool mark_notification_read(long long id) {
  // SQLite counts a matched row as changed even if the value stays the same, so marking an already
  // read notification still returns true.
  return db::get_conn().run("UPDATE notifications SET is_read = 1 WHERE id = ?", {id}) > 0;
}

void mark_all_notifications_read() { db::get_conn().run("UPDATE notifications SET is_read = 1 WHERE is_read = 0"); }

bool delete_notification(long long id) {
  return db::get_conn().run("DELETE FROM notifications WHERE id = ?", {id}) > 0;
}

int clear_read_notifications() { return db::get_conn().run("DELETE FROM notifications WHERE is_read = 1"); }

std::string local_time_of_stored(std::string_view stored) {
  // Exactly SQLite's datetime() form; parse_sql_utc alone would also take dates
  // and ISO variants.
  if (stored.size() != 19 || stored[10] != ' ') return std::string(stored);
  // A text of the right shape that does not parse as a date is also handed back unchanged.
  auto t = timeutil::parse_sql_utc(stored);
  return t ? timeutil::format_local_iso(*t) : std::string(stored);
}

}  // namespace velmo::notify
