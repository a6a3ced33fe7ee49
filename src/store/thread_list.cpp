// The conversation list and one conversation.
#include "store/thread_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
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


// Folders left out of conversations, per account: (account id, folder name).
std::set<std::pair<long long, std::string>> _left_out(db::Connection& conn) {
  std::set<std::pair<long long, std::string>> out;
  conn.each("SELECT account_id, name FROM folders WHERE special_use IN ('trash', 'junk', 'drafts', 'all')", {},
            [&](const db::Row& r) {
              out.emplace(r.integer("account_id"), r.text("name"));
              return true;
            });
  return out;
}

// What a row of the list shows about its conversation.
struct Group {
  Json view_ids = Json::array();  // newest first
  bool unread = false, starred = false;
  Json participants = Json::array();
  std::set<std::string> seen;  // their addresses, lower case
  long long count = 0;         // members outside the left-out folders
};

// Runs `sql_head` + " WHERE/AND <members>" + `tail` for the page's conversations:
// once for the grouped ones (by thread) and once for the messages not grouped
// yet (by id); `fn` gets each row.
void _members(db::Connection& conn, const std::string& sql_head, bool has_where, const std::vector<db::Param>& params,
              const std::vector<long long>& keys, const std::string& tail, const std::function<bool(const db::Row&)>& fn) {
  Json threads = Json::array(), singles = Json::array();
  for (long long k : keys) (k > 0 ? threads : singles).push_back(k > 0 ? k : -k);
  const std::string glue = has_where ? " AND " : " WHERE ";
  for (const auto& [column, list] : {std::pair<const char*, const Json*>{"e.thread_id", &threads}, {"e.id", &singles}}) {
    if (list->empty()) continue;
    std::vector<db::Param> p = params;
    p.emplace_back(dump_json(*list));
    conn.each(sql_head + glue + column + " IN (SELECT value FROM json_each(?))" + tail, p, fn);
  }
}

}  // namespace

Json list_threads(const EmailListQuery& query) {
  long long limit = std::clamp(query.limit, 1LL, LIST_LIMIT_MAX);
  long long offset = std::max(query.offset, 0LL);
  auto& conn = db::get_conn();
  SearchQuery search = parse_search(query.q);
  ListConditions c = list_conditions(query, search, search.empty() || !db::search_index_pending(conn));
  if (!c.match.empty()) match_by_ids(conn, c);  // as for messages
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

  // The page's conversations in three reads: their messages in the view,
  // all their members (for who wrote and how many), and the rows shown.
  std::map<long long, Group> groups;
  _members(conn, std::string("SELECT e.id, ") + THREAD_KEY + " AS t, e.is_read, e.starred FROM emails e" + where,
           !where.empty(), c.params, keys, LIST_ORDER, [&](const db::Row& r) {
             Group& g = groups[r.integer("t")];
             g.view_ids.push_back(r.integer("id"));
             g.unread = g.unread || r.integer("is_read") == 0;
             g.starred = g.starred || r.integer("starred") != 0;
             return true;
           });
  const auto left_out = _left_out(conn);
  std::map<long long, std::string> account_emails;
  conn.each("SELECT id, email FROM accounts", {}, [&](const db::Row& r) {
    account_emails[r.integer("id")] = text::lower_ascii(r.text("email"));
    return true;
  });
  _members(conn,
           std::string("SELECT ") + THREAD_KEY +
               " AS t, e.account_id, e.folder, e.sender_name, e.sender_email FROM emails e",
           false, {}, keys, " ORDER BY COALESCE(e.date_sort, e.date), e.id", [&](const db::Row& r) {
             if (left_out.count({r.integer("account_id"), r.text("folder")})) return true;
             Group& g = groups[r.integer("t")];
             ++g.count;
             std::string email = text::lower_ascii(r.text("sender_email"));
             if (!g.seen.insert(email).second) return true;
             std::string name = r.text("sender_name");
             g.participants.push_back(Json{{"name", name.empty() ? r.text("sender_email") : name},
                                           {"email", r.text("sender_email")},
                                           {"me", email == account_emails[r.integer("account_id")]}});
             return true;
           });
  Json shown = Json::array();
  for (long long key : keys) {
    auto it = groups.find(key);
    if (it != groups.end() && !it->second.view_ids.empty()) shown.push_back(it->second.view_ids.front());
  }
  std::map<long long, Json> summaries;
  conn.each(std::string("SELECT ") + SUMMARY_COLUMNS +
                " FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id IN (SELECT value FROM json_each(?))",
            {dump_json(shown)}, [&](const db::Row& r) {
              summaries[r.integer("id")] = email_summary(r);
              return true;
            });

  Json items = Json::array();
  for (long long key : keys) {
    auto g = groups.find(key);
    if (g == groups.end() || g->second.view_ids.empty()) continue;  // changed in between
    auto summary = summaries.find(g->second.view_ids.front().get<long long>());
    if (summary == summaries.end()) continue;
    Json item = std::move(summary->second);
    item["participants"] = std::move(g->second.participants);
    item["thread_id"] = key > 0 ? Json(key) : Json(nullptr);
    item["count"] = std::max(g->second.count, static_cast<long long>(g->second.view_ids.size()));
    item["unread"] = g->second.unread;
    item["starred"] = g->second.starred;
    item["latest_date"] = item["date"];
    item["view_ids"] = std::move(g->second.view_ids);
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
