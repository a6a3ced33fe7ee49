// The conversation list and one conversation.
#include "store/thread_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "store/email_error.hpp"
#include "store/list_conditions.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

// The list's order (as for messages): newest first by the UTC sort key, the
// id making it total.
constexpr const char* LIST_ORDER = " ORDER BY COALESCE(e.date_sort, e.date) DESC, e.uid DESC, e.id DESC";

// A message that was never grouped stands for a thread of its own.
constexpr const char* THREAD_KEY = "COALESCE(e.thread_id, -e.id)";

// Folders whose copies are not part of a conversation: deleted or junk mail,
// drafts (the composer shows those) and the all-mail view (a second copy).
constexpr const char* MEMBER_FOLDERS =
    "e.folder NOT IN (SELECT f.name FROM folders f WHERE f.account_id = e.account_id "
    "AND f.special_use IN ('trash', 'junk', 'drafts', 'all'))";

// The key's condition: the thread's rows, or the one ungrouped message.
std::string _member_condition(long long key) { return key > 0 ? "e.thread_id = ?" : "e.id = ?"; }
long long _member_param(long long key) { return key > 0 ? key : -key; }

Json _participants(db::Connection& conn, long long key, long long* count) {
  Json out = Json::array();
  std::set<std::string> seen;
  *count = 0;
  conn.each("SELECT e.sender_name, e.sender_email, a.email AS account_email FROM emails e "
            "JOIN accounts a ON a.id = e.account_id WHERE " +
                _member_condition(key) + " AND " + MEMBER_FOLDERS +
                " ORDER BY COALESCE(e.date_sort, e.date), e.id",
            {_member_param(key)}, [&](const db::Row& r) {
              ++*count;
              std::string email = text::lower_ascii(r.text("sender_email"));
              if (!seen.insert(email).second) return true;
              std::string name = r.text("sender_name");
              out.push_back(Json{{"name", name.empty() ? r.text("sender_email") : name},
                                 {"email", r.text("sender_email")},
                                 {"me", email == text::lower_ascii(r.text("account_email"))}});
              return true;
            });
  return out;
}

}  // namespace

Json list_threads(const EmailListQuery& query) {
  long long limit = std::clamp(query.limit, 1LL, LIST_LIMIT_MAX);
  long long offset = std::max(query.offset, 0LL);
  auto& conn = db::get_conn();
  SearchQuery search = parse_search(query.q);
  ListConditions c = list_conditions(query, search, search.empty() || !db::search_index_pending(conn));
  if (!c.match.empty()) {
    // As for messages: a search with few hits is answered from their ids.
    std::vector<long long> found;
    conn.each("SELECT rowid FROM emails_fts WHERE emails_fts MATCH ? LIMIT ?", {c.match, FEW_HITS + 1},
              [&](const db::Row& r) {
                found.push_back(r.integer("rowid"));
                return true;
              });
    if (static_cast<long long>(found.size()) <= FEW_HITS) {
      c.sql[c.match_sql] = "e.id IN (SELECT value FROM json_each(?))";
      c.params[c.match_param] = dump_json(Json(found));
      c.index = " NOT INDEXED";
    }
  }
  const std::string where = c.where();

  // The number of conversations. A folder's plain list (an account's, or all
  // accounts') reads it from thread_counts, without touching a message.
  long long total = 0;
  const bool plain = search.empty() && query.category.empty() && !query.is_read && !query.starred &&
                     !query.has_attachments && text::trim(query.sender).empty() && text::trim(query.recipient).empty() &&
                     text::trim(query.after).empty() && text::trim(query.before).empty() &&
                     (!query.folder.empty() || !query.archived);
  if (plain) {
    std::vector<db::Param> params = {query.folder.empty() ? std::string("INBOX") : query.folder, query.archived ? 1 : 0};
    std::string sql = "SELECT COUNT(*) AS n FROM thread_counts WHERE folder = ? AND archived_local = ?";
    if (query.account_id) {
      sql += " AND account_id = ?";
      params.emplace_back(*query.account_id);
    }
    total = conn.one_vec(sql, params)->integer("n");
  } else {
    total = conn.one_vec(std::string("SELECT COUNT(*) AS n FROM (SELECT DISTINCT ") + THREAD_KEY + " FROM emails e" +
                             where + ")",
                         c.params)
                ->integer("n");
  }

  // The page: the messages in list order, newest first, until enough
  // conversations have appeared; a conversation sits where its newest message
  // in the view does. Only the rows up to the page are read.
  std::vector<long long> keys;
  std::set<long long> seen;
  const size_t wanted = static_cast<size_t>(offset + limit);
  conn.each(std::string("SELECT ") + THREAD_KEY + " AS t FROM emails e" + c.index + where + LIST_ORDER, c.params,
            [&](const db::Row& r) {
              long long t = r.integer("t");
              if (seen.insert(t).second) keys.push_back(t);
              return keys.size() < wanted;
            });
  keys.erase(keys.begin(), keys.begin() + std::min(keys.size(), static_cast<size_t>(offset)));

  Json items = Json::array();
  for (long long key : keys) {
    std::vector<db::Param> member = c.params;
    member.emplace_back(_member_param(key));
    Json view_ids = Json::array();
    bool unread = false, starred = false;
    conn.each("SELECT e.id, e.is_read, e.starred FROM emails e" + where + (where.empty() ? " WHERE " : " AND ") +
                  _member_condition(key) + LIST_ORDER,
              member, [&](const db::Row& r) {
                view_ids.push_back(r.integer("id"));
                unread = unread || r.integer("is_read") == 0;
                starred = starred || r.integer("starred") != 0;
                return true;
              });
    if (view_ids.empty()) continue;  // changed in between
    auto row = conn.one(std::string("SELECT ") + SUMMARY_COLUMNS +
                            " FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
                        {view_ids.front().get<long long>()});
    if (!row) continue;
    Json item = email_summary(*row);
    long long count = 0;
    item["participants"] = _participants(conn, key, &count);
    item["thread_id"] = key > 0 ? Json(key) : Json(nullptr);
    item["count"] = std::max(count, static_cast<long long>(view_ids.size()));
    item["unread"] = unread;
    item["starred"] = starred;
    item["latest_date"] = item["date"];
    item["view_ids"] = std::move(view_ids);
    items.push_back(std::move(item));
  }
  long long pending =
      conn.scalar("SELECT COUNT(*) FROM emails INDEXED BY idx_emails_unthreaded WHERE thread_id IS NULL").value_or(0);
  return Json{{"total", total}, {"items", std::move(items)}, {"pending", pending}};
}

Json get_thread(long long thread_id) {
  auto& conn = db::get_conn();
  Json items = Json::array();
  if (thread_id > 0) {
    conn.each(std::string("SELECT ") + SUMMARY_COLUMNS +
                  " FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.thread_id = ? AND " + MEMBER_FOLDERS +
                  " ORDER BY COALESCE(e.date_sort, e.date), e.id",
              {thread_id}, [&](const db::Row& r) {
                items.push_back(email_summary(r));
                return true;
              });
  }
  if (items.empty()) throw EmailError(ErrorKind::not_found, THREAD_NOT_FOUND);
  std::string subject = items.front().value("subject", "");
  return Json{{"thread_id", thread_id}, {"subject", subject}, {"items", std::move(items)}};
}

}  // namespace velmo::store
