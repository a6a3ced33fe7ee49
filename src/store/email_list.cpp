// The message list, search and the recent-mail cursor over the emails table.
#include "store/email_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/text_search.hpp"
#include "store/list_conditions.hpp"
#include "store/match_passage.hpp"
#include "store/search_sql.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmo::store {

const char* const SUMMARY_COLUMNS =
    "e.id, e.account_id, a.email AS account_email, a.color AS account_color, e.folder, e.uid, e.subject, "
    "e.sender_name, e.sender_email, e.date, e.snippet, e.is_read, e.starred, e.archived_local, "
    "e.has_attachments, e.needs_reply, e.category, e.importance, e.reply_reason, e.recipients, e.answered, e.forwarded, e.thread_id";

namespace {

// Newest first by the UTC sort key (the message's own date where there is
// none); NULL sorts below every value, so dateless mail comes last. The id
// makes the order total, so pages never overlap.
constexpr const char* ORDER = " ORDER BY COALESCE(e.date_sort, e.date) DESC, e.uid DESC, e.id DESC";

// BM25 weights of the index columns (subject, sender, body, To, Cc) when hits
// are ranked: the subject and body decide; a word found only in an address
// adds nothing.
constexpr const char* RANK_WEIGHTS = "3.0, 0.0, 1.0, 0.0, 0.0";

// Length in bytes of the white-space character that ends `s`, or 0.
size_t _space_before_end(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (query_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool _flag(const db::Row& r, std::string_view column) { return r.integer(column) != 0; }

}  // namespace

std::string trim_query(std::string_view q) {
  for (size_t n; (n = query_space_at(q)) > 0;) q.remove_prefix(n);
  for (size_t n; (n = _space_before_end(q)) > 0;) q.remove_suffix(n);
  return std::string(q);
}

std::string fts_phrase(std::string_view q) {
  std::string out = "\"";
  for (char ch : q) {
    out += ch;
    if (ch == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string like_escape(std::string_view q) {
  std::string out;
  for (char ch : q) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

Json stored_address_list(const std::string& stored) {
  Json out = Json::array();
  auto parsed = parse_json(stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (v.is_string()) out.push_back(v);
  }
  return out;
}

Json email_summary(const db::Row& r) {
  return Json{{"id", r.integer("id")},
              {"account_id", r.integer("account_id")},
              {"account_email", r.text("account_email")},
              {"account_color", r.text("account_color")},
              {"folder", r.text("folder")},
              {"uid", r.integer("uid")},
              {"subject", r.text("subject")},
              {"sender_name", r.text("sender_name")},
              {"sender_email", r.text("sender_email")},
              {"date", r.is_null("date") ? Json(nullptr) : Json(r.text("date"))},
              {"snippet", r.text("snippet")},
              {"is_read", _flag(r, "is_read")},
              {"starred", _flag(r, "starred")},
              {"archived_local", _flag(r, "archived_local")},
              {"has_attachments", _flag(r, "has_attachments")},
              {"needs_reply", _flag(r, "needs_reply")},
              {"category", r.text("category")},
              {"importance", r.text("importance")},
              {"reply_reason", r.text("reply_reason")},
              {"recipients", stored_address_list(r.text("recipients"))},
              {"answered", _flag(r, "answered")},
              {"forwarded", _flag(r, "forwarded")},
              {"thread_id", r.is_null("thread_id") ? Json(nullptr) : Json(r.integer("thread_id"))}};
}

Json list_emails(const EmailListQuery& query) {
  long long limit = std::clamp(query.limit, 1LL, LIST_LIMIT_MAX);
  long long offset = std::max(query.offset, 0LL);
  auto& conn = db::get_conn();
  SearchQuery search = parse_search(query.q);
  ListConditions c = list_conditions(query, search, search.empty() || !db::search_index_pending(conn));

  std::optional<long long> total;
  if (!c.match.empty()) {
    std::optional<long long> few = match_by_ids(conn, c);
    const long long hits =
        few ? *few : conn.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {c.match}).value_or(0);
    if (c.sql.size() == 1) total = hits;  // the search is the only condition
  }
  if (!total && c.countable) {
    // The conditions name the same columns under the same alias.
    total = conn.one_vec("SELECT COALESCE(SUM(e.n), 0) AS n FROM email_counts e" + c.where(), c.params)->integer("n");
  }
  if (!total) total = conn.one_vec("SELECT COUNT(*) AS n FROM emails e" + c.index + c.where(), c.params)->integer("n");

  // The page's ids first, so that sorting never carries whole rows.
  std::vector<db::Param> params = c.params;
  std::string sql = "SELECT e.id FROM emails e" + c.index + c.where() + ORDER;
  if (query.by_relevance && !c.match.empty()) {
    // Every hit is scored (the index answers the match once), then the page is
    // taken from the scored hits that meet the other conditions.
    params.insert(params.begin(), c.match);
    sql = "SELECT e.id FROM (SELECT rowid AS id, bm25(emails_fts, " + std::string(RANK_WEIGHTS) +
          ") AS score FROM emails_fts WHERE emails_fts MATCH ?) h JOIN emails e ON e.id = h.id" + c.where() +
          " ORDER BY h.score, COALESCE(e.date_sort, e.date) DESC, e.uid DESC, e.id DESC";
  }
  params.emplace_back(limit);
  params.emplace_back(offset);
  std::vector<long long> ids;
  conn.each(sql + " LIMIT ? OFFSET ?", params, [&](const db::Row& r) {
    ids.push_back(r.integer("id"));
    return true;
  });
  Json items = Json::array();
  std::string shown = search.first_text();
  std::string columns = std::string(SUMMARY_COLUMNS) + (search.empty() ? "" : ", e.body_text");
  for (long long id : ids) {
    auto r = conn.one("SELECT " + columns + " FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id = ?", {id});
    if (!r) continue;  // deleted in between, or its account row is missing
    Json item = email_summary(*r);
    if (!shown.empty()) {
      Json passage = match_passage(r->text("body_text"), shown);
      if (!passage.is_null()) item["match_passage"] = std::move(passage);
    }
    items.push_back(std::move(item));
  }
  return Json{{"total", *total}, {"items", std::move(items)}};
}

Json recent_emails(long long since_id, std::optional<long long> account_id, long long limit) {
  limit = std::clamp(limit, 1LL, LIST_LIMIT_MAX);
  since_id = std::max(since_id, 0LL);
  auto& conn = db::get_conn();
  std::string sql = std::string("SELECT ") + SUMMARY_COLUMNS +
                    " FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.id > ?";
  std::vector<db::Param> params = {since_id};
  if (account_id) {
    sql += " AND e.account_id = ?";
    params.emplace_back(*account_id);
  }
  sql += " ORDER BY e.id LIMIT ?";
  params.emplace_back(limit);
  Json items = Json::array();
  conn.each(sql, params, [&](const db::Row& r) {
    items.push_back(email_summary(r));
    return true;
  });
  long long latest = conn.scalar("SELECT COALESCE(MAX(id), 0) FROM emails").value_or(0);
  return Json{{"items", std::move(items)}, {"latest_id", latest}};
}

}  // namespace velmo::store
