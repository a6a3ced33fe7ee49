// The message list, search and the recent-mail cursor over the emails table.
#include "store/email_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/text_search.hpp"
#include "store/match_passage.hpp"
#include "store/search_sql.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmo::store {

const char* const SUMMARY_COLUMNS =
    "e.id, e.account_id, a.email AS account_email, a.color AS account_color, e.folder, e.uid, e.subject, "
    "e.sender_name, e.sender_email, e.date, e.snippet, e.is_read, e.starred, e.archived_local, "
    "e.has_attachments, e.needs_reply, e.category, e.importance, e.reply_reason, e.recipients, e.answered, e.forwarded";

namespace {

// Newest first by the UTC sort key (the message's own date where there is
// none); NULL sorts below every value, so dateless mail comes last. The id
// makes the order total, so pages never overlap.
// Up to this many full-text hits, a search reads the hits by id and sorts
// them; above, it walks the date index.
constexpr long long FEW_HITS = 3000;

constexpr const char* ORDER = " ORDER BY COALESCE(e.date_sort, e.date) DESC, e.uid DESC, e.id DESC";

// BM25 weights of the index columns (subject, sender, body, To, Cc) when hits
// are ranked: the subject and body decide; a word found only in an address
// adds nothing.
constexpr const char* RANK_WEIGHTS = "3.0, 0.0, 1.0, 0.0, 0.0";

struct Conditions {
  std::vector<std::string> sql;
  std::vector<db::Param> params;
  std::string index;  // " INDEXED BY …" when the planner must be told
  // Every condition tests only columns that email_counts keeps, so the total
  // can be summed from it.
  bool countable = true;
  std::string match;  // the full-text query of a search on the current index
  size_t match_sql = 0, match_param = 0;  // where its condition and parameter are

  void add(std::string condition) { sql.push_back(std::move(condition)); }
  void add(std::string condition, db::Param p) {
    sql.push_back(std::move(condition));
    params.push_back(std::move(p));
  }
  std::string where() const { return sql.empty() ? std::string() : " WHERE " + text::join(sql, " AND "); }
};

// Length in bytes of the white-space character that ends `s`, or 0.
size_t _space_before_end(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (query_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool _is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The calendar day at the start of a date filter, as "YYYY-MM-DD".
std::string _day(const std::string& value, const char* name) {
  std::string head = text::utf8_prefix(value, 10);
  bool ok = head.size() == 10 && head[4] == '-' && head[7] == '-' && _is_digits(head.substr(0, 4)) &&
            _is_digits(head.substr(5, 2)) && _is_digits(head.substr(8, 2));
  if (ok) {
    int year = std::stoi(head.substr(0, 4));
    int month = std::stoi(head.substr(5, 2));
    int day = std::stoi(head.substr(8, 2));
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    ok = year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  }
  if (!ok) throw ArgumentError(std::string(name) + " 需为日期（YYYY-MM-DD 或 ISO 日期时间）");
  return head;
}

void _search(Conditions& c, const SearchQuery& query, bool current_index) {
  SearchSql search = search_sql(query, current_index);
  // Left alone, SQLite reads every matching row to sort the hits (seconds for
  // a common word); walking the date-ordered index and probing the hit set
  // stops after one page and counts without touching the rows.
  c.index = " INDEXED BY idx_emails_order";
  if (!search.match.empty()) {
    c.match = search.match;
    c.match_sql = c.sql.size();
    c.match_param = c.params.size();
    c.add("e.id IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)", c.match);
  }
  c.sql.insert(c.sql.end(), search.conditions.begin(), search.conditions.end());
  c.params.insert(c.params.end(), search.params.begin(), search.params.end());
  c.countable = search.countable;
}

Conditions _conditions(const EmailListQuery& query, const SearchQuery& search, bool current_index) {
  Conditions c;
  if (!query.category.empty()) c.add("e.category = ?", query.category);
  if (!search.empty()) {
    _search(c, search, current_index);
  } else {
    // The list indexes carry every flag a filter may test, so a list is counted
    // and paged from the index alone; the planner, left alone, takes the
    // category index for a category and then reads each row's trailing columns.
    if (!query.folder.empty()) {
      c.add("e.folder = ?", query.folder);
      c.index = " INDEXED BY idx_emails_folder_order";
    } else if (!query.archived) {
      c.add("e.folder = 'INBOX'");
      c.index = " INDEXED BY idx_emails_folder_order";
    } else {
      c.index = " INDEXED BY idx_emails_order";
    }
    c.add("e.archived_local = ?", query.archived ? 1 : 0);
  }
  if (query.account_id) c.add("e.account_id = ?", *query.account_id);
  if (query.is_read) c.add("e.is_read = ?", *query.is_read ? 1 : 0);
  if (query.starred) c.add("e.starred = ?", *query.starred ? 1 : 0);
  if (query.has_attachments) c.add("e.has_attachments = ?", *query.has_attachments ? 1 : 0);
  std::string sender(text::trim(query.sender));
  if (!sender.empty()) {
    std::string pattern = "%" + like_escape(sender) + "%";
    c.add("(e.sender_email LIKE ? ESCAPE '\\' OR e.sender_name LIKE ? ESCAPE '\\')");
    c.params.push_back(pattern);
    c.params.push_back(pattern);
    c.countable = false;
  }
  std::string recipient(text::trim(query.recipient));
  if (!recipient.empty()) {
    c.add("e.recipients LIKE ? ESCAPE '\\'", "%" + like_escape(recipient) + "%");
    c.countable = false;
  }
  // date_sort is UTC; date() turns an offset date into its UTC day as well.
  if (!text::trim(query.after).empty()) {
    c.countable = false;
    c.add("date(COALESCE(e.date_sort, e.date)) >= ?", _day(std::string(text::trim(query.after)), "after"));
  }
  if (!text::trim(query.before).empty()) {
    c.countable = false;
    c.add("date(COALESCE(e.date_sort, e.date)) <= ?", _day(std::string(text::trim(query.before)), "before"));
  }
  return c;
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
              {"forwarded", _flag(r, "forwarded")}};
}

Json list_emails(const EmailListQuery& query) {
  long long limit = std::clamp(query.limit, 1LL, LIST_LIMIT_MAX);
  long long offset = std::max(query.offset, 0LL);
  auto& conn = db::get_conn();
  SearchQuery search = parse_search(query.q);
  Conditions c = _conditions(query, search, search.empty() || !db::search_index_pending(conn));

  std::optional<long long> total;
  if (!c.match.empty()) {
    // The index is asked once: up to FEW_HITS hits are kept by id, then looked
    // up one by one and sorted (cheaper than walking the date index, which
    // suits many hits: a page is found at once). Asking it again for the page
    // would repeat the costliest step, which grows with the mailbox (a phrase
    // reads the position lists of all its trigrams).
    std::vector<long long> found;
    conn.each("SELECT rowid FROM emails_fts WHERE emails_fts MATCH ? LIMIT ?", {c.match, FEW_HITS + 1},
              [&](const db::Row& r) {
                found.push_back(r.integer("rowid"));
                return true;
              });
    const bool few = static_cast<long long>(found.size()) <= FEW_HITS;
    if (few) {
      c.sql[c.match_sql] = "e.id IN (SELECT value FROM json_each(?))";
      c.params[c.match_param] = dump_json(Json(found));
      c.index = " NOT INDEXED";
    }
    const long long hits = few ? static_cast<long long>(found.size())
                               : conn.scalar("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {c.match}).value_or(0);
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
