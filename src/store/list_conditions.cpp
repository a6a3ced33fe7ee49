// The conditions of a message list or search.
#include "store/list_conditions.hpp"

#include <algorithm>
#include <string>

#include "db/connection.hpp"
#include "store/search_sql.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmo::store {
namespace {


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

void _search(ListConditions& c, const SearchQuery& query, bool current_index) {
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

}  // namespace

ListConditions list_conditions(const EmailListQuery& query, const SearchQuery& search, bool current_index) {
  ListConditions c;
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

std::optional<long long> match_by_ids(db::Connection& conn, ListConditions& c) {
  std::vector<long long> found;
  conn.each("SELECT rowid FROM emails_fts WHERE emails_fts MATCH ? LIMIT ?", {c.match, FEW_HITS + 1},
            [&](const db::Row& r) {
              found.push_back(r.integer("rowid"));
              return true;
            });
  if (static_cast<long long>(found.size()) > FEW_HITS) return std::nullopt;
  c.sql[c.match_sql] = "e.id IN (SELECT value FROM json_each(?))";
  c.params[c.match_param] = dump_json(Json(found));
  c.index = " NOT INDEXED";
  return static_cast<long long>(found.size());
}

}  // namespace velmo::store
