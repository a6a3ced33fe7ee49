// Chat sessions and messages (tables chat_sessions and chat_messages).
#include "agent/chats.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::agent {

namespace {

// Stores chat sessions and their messages and returns them as JSON. _load is the gate that turns a
// missing id into an error, and _session gives a row the shape callers see. append_message also
// moves updated_at, which list_sessions sorts by, so a chat with a new message rises within its
// pinned or unpinned group.
Json _session(const db::Row& r, bool with_count) {
  Json s{{"id", r.integer("id")},
         {"title", r.text("title")},
         {"kind", r.text("kind")},
         {"account_id", r.opt_integer("account_id") ? Json(*r.opt_integer("account_id")) : Json(nullptr)},
         {"pinned", r.integer("pinned") != 0},
         {"created_at", r.text("created_at")},
         {"updated_at", r.text("updated_at")}};
  // Only the query in list_sessions selects this column; rows from _load do not have it, so they
  // pass false.
  if (with_count) s["message_count"] = r.integer("message_count");
  return s;
}

db::Row _load(long long id) {
  auto row = db::get_conn().one("SELECT * FROM chat_sessions WHERE id = ?", {id});
  if (!row) throw Error(ErrorKind::not_found, "会话不存在");
  return *row;
}

// A title of blanks counts as no title, so "  " is stored as the placeholder.
std::string _title_or_placeholder(std::string_view title) {
  std::string t(text::trim(title));
  return t.empty() ? TITLE_PLACEHOLDER : t;
}

}  // namespace

Json list_sessions() {
  Json out = Json::array();
  for (const auto& r : db::get_conn().all(
           "SELECT s.*, (SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = s.id) AS message_count "
           "FROM chat_sessions s ORDER BY s.pinned DESC, s.updated_at DESC, s.id DESC"))
    out.push_back(_session(r, true));
  return out;
}

Json create_session(std::string_view title, std::optional<long long> account_id) {
  auto& conn = db::get_conn();
  conn.run("INSERT INTO chat_sessions(title, account_id) VALUES(?, ?)", {_title_or_placeholder(title), account_id});
  // The new row is read back so that the answer includes values the database filled in, such as
  // the timestamps.
  return _session(_load(conn.last_insert_id()), false);
}

Json get_session(long long id) {
  // Loaded before the messages, so an unknown id raises instead of giving an empty chat.
  db::Row row = _load(id);
  Json messages = Json::array();
  for (const auto& m : db::get_conn().all(
           "SELECT id, role, content, model, created_at, segments_json FROM chat_messages WHERE session_id = ? ORDER BY id",
           {id})) {
    Json segments = nullptr;
    if (auto t = m.opt_text("segments_json")) {
      // Text that does not parse, or parses to something other than a list, leaves segments null,
      // so one bad row does not block the whole chat.
      auto parsed = parse_json(*t);
      if (parsed && parsed->is_array()) segments = *parsed;
    }
    messages.push_back(Json{{"id", m.integer("id")}, {"role", m.text("role")}, {"content", m.text("content")},
                            {"model", m.text("model")}, {"created_at", m.text("created_at")}, {"segments", segments}});
  }
  return Json{{"session", _session(row, false)}, {"messages", messages}};
}

Json update_session(long long id, const std::optional<std::string>& title, std::optional<bool> pinned) {
  // An UPDATE on a missing id would simply change no rows, so existence is checked first.
  _load(id);
  auto& conn = db::get_conn();
  if (title) conn.run("UPDATE chat_sessions SET title = ? WHERE id = ?", {_title_or_placeholder(*title), id});
  if (pinned) conn.run("UPDATE chat_sessions SET pinned = ? WHERE id = ?", {*pinned ? 1 : 0, id});
  return _session(_load(id), false);
}

void delete_session(long long id) {
  _load(id);
  // Both deletes share one transaction, so a failure cannot leave a session stripped of its
  // messages.
  db::tx([&](db::Connection& c) {
    // The cascade needs foreign keys on; deleting the messages first keeps
    // this right whatever the connection's setting.
    c.run("DELETE FROM chat_messages WHERE session_id = ?", {id});
    c.run("DELETE FROM chat_sessions WHERE id = ?", {id});
  });
}

void require_session(long long id) { _load(id); }

void append_message(long long session_id, std::string_view role, std::string_view content, std::string_view model,
                    const Json& segments) {
  auto& conn = db::get_conn();
  std::optional<std::string> seg;
  if (segments.is_array() && !segments.empty()) seg = dump_json(segments);
  conn.run("INSERT INTO chat_messages(session_id, role, content, model, segments_json) VALUES(?, ?, ?, ?, ?)",
           {session_id, role, content, model, seg});
  auto row = conn.one("SELECT title FROM chat_sessions WHERE id = ?", {session_id});
  std::string title = row ? row->text("title") : "";
  // The first user message names an untitled chat. A title the user has chosen is kept, unless it
  // equals the placeholder.
  if (role == "user" && (title.empty() || title == TITLE_PLACEHOLDER)) {
    std::string t(text::trim(content));
    for (auto& ch : t)
      if (ch == '\n' || ch == '\r') ch = ' ';
    t = text::utf8_prefix(t, TITLE_MAX_LEN);
    // Blank content keeps the placeholder, so the next user message can still supply the title.
    if (t.empty()) t = TITLE_PLACEHOLDER;
    conn.run("UPDATE chat_sessions SET title = ?, updated_at = datetime('now') WHERE id = ?", {t, session_id});
  } else {
    conn.run("UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?", {session_id});
  }
}

}  // namespace velmo::agent
