// Conditions for a typed search query.
#include "store/search_sql.hpp"

#include <ctime>
#include <optional>

#include "db/text_search.hpp"
#include "store/email_list.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

using Kind = SearchAtom::Kind;

// One condition with its parameters.
struct Sql {
  std::string text;
  std::vector<db::Param> params;
};

// The row columns that hold a field's text, for LIKE.
std::vector<const char*> _columns(SearchField field) {
  switch (field) {
    case SearchField::from: return {"e.sender_email", "e.sender_name"};
    case SearchField::to: return {"e.recipients"};
    case SearchField::cc: return {"e.cc"};
    case SearchField::subject: return {"e.subject"};
    case SearchField::filename: return {};
    case SearchField::any: break;
  }
  return {"e.subject", "e.sender_email", "e.sender_name", "e.body_text", "e.recipients", "e.cc"};
}

// The index column of a field ("" for all columns); nothing for a field the
// index does not hold (the older index has no recipients).
std::optional<std::string> _index_column(SearchField field, bool current_index) {
  switch (field) {
    case SearchField::any: return std::string();
    case SearchField::from: return std::string("sender_text");
    case SearchField::subject: return std::string("subject");
    case SearchField::to: return current_index ? std::optional<std::string>("to_text") : std::nullopt;
    case SearchField::cc: return current_index ? std::optional<std::string>("cc_text") : std::nullopt;
    case SearchField::filename: return std::nullopt;
  }
  return std::nullopt;
}

bool _short(const std::string& text) { return db::search_length(text) < FTS_MIN_CHARS; }

// The FTS5 expression of a text atom, or nothing when the index cannot answer it.
std::optional<std::string> _fts(const SearchAtom& a, bool current_index) {
  if (a.kind != Kind::text || a.value.find('\0') != std::string::npos) return std::nullopt;
  auto column = _index_column(a.field, current_index);
  if (!column) return std::nullopt;
  std::string phrase = fts_phrase(a.value);
  if (_short(a.value)) {
    if (!current_index) return std::nullopt;  // the older index holds no short tokens
    phrase += "*";
  }
  return column->empty() ? phrase : "{" + *column + "} : " + phrase;
}

Sql _like(const std::vector<const char*>& columns, const std::string& text, bool fold) {
  Sql s;
  std::string pattern = "%" + like_escape(fold ? db::fold_han(text) : text) + "%";
  std::vector<std::string> parts;
  for (const char* c : columns) {
    parts.push_back(fold ? std::string("fold_han(") + c + ") LIKE ? ESCAPE '\\'" : std::string(c) + " LIKE ? ESCAPE '\\'");
    s.params.emplace_back(pattern);
  }
  s.text = "(" + text::join(parts, " OR ") + ")";
  return s;
}

// The UTC instant at which a local day begins, in the form of date_sort.
std::string _local_day_start(const std::string& day) {
  std::tm tm{};
  tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(day.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(day.substr(8, 2));
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm utc{};
  if (t == static_cast<std::time_t>(-1) || !gmtime_r(&t, &utc)) return day + "T00:00:00+00:00";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return out;
}

// Special folders by role, in English and Chinese, as folder_cache names them.
std::string _role(const std::string& name) {
  std::string l = text::lower_ascii(name);
  if (l == "inbox" || name == "收件箱") return "inbox";
  if (l == "archive" || l == "archived" || name == "归档") return "archive";
  if (l == "sent" || name == "已发送") return "sent";
  if (l == "drafts" || l == "draft" || name == "草稿" || name == "草稿箱") return "drafts";
  if (l == "junk" || l == "spam" || name == "垃圾邮件") return "junk";
  if (l == "trash" || name == "已删除" || name == "废纸篓") return "trash";
  return {};
}

Sql _folder(const std::string& name) {
  std::string role = _role(name);
  if (role == "inbox") return {"e.folder = 'INBOX' COLLATE NOCASE", {}};
  if (role == "archive") {
    return {"(e.archived_local = 1 OR e.folder = (SELECT a.archive_folder FROM accounts a WHERE a.id = e.account_id))",
            {}};
  }
  if (!role.empty()) {
    return {"(e.folder = ? COLLATE NOCASE OR e.folder IN (SELECT f.name FROM folders f "
            "WHERE f.account_id = e.account_id AND f.special_use = ?))",
            {name, role}};
  }
  return {"e.folder = ? COLLATE NOCASE", {name}};
}

Sql _flag(SearchFlag flag) {
  switch (flag) {
    case SearchFlag::attachment: return {"e.has_attachments = 1", {}};
    case SearchFlag::unread: return {"e.is_read = 0", {}};
    case SearchFlag::read: return {"e.is_read = 1", {}};
    case SearchFlag::starred: return {"e.starred = 1", {}};
    case SearchFlag::answered: break;
  }
  // Replies written here and sent; the server's \Answered flag is not kept.
  return {"EXISTS (SELECT 1 FROM user_drafts d WHERE d.in_reply_to = e.id AND d.status = 'sent')", {}};
}

// An atom as a condition of its own.
Sql _atom(const SearchAtom& a, bool current_index) {
  switch (a.kind) {
    case Kind::text: {
      if (a.value.find('\0') != std::string::npos) return {"0", {}};  // stored text holds no NUL
      if (auto expr = _fts(a, current_index)) {
        return {"e.id IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)", {*expr}};
      }
      if (a.field == SearchField::filename) {
        return {"EXISTS (SELECT 1 FROM attachments t WHERE t.email_id = e.id AND t.filename LIKE ? ESCAPE '\\')",
                {"%" + like_escape(a.value) + "%"}};
      }
      return _like(_columns(a.field), a.value, false);
    }
    case Kind::flag: return _flag(a.flag);
    case Kind::folder: return _folder(a.value);
    case Kind::after: return {"COALESCE(e.date_sort, e.date) >= ?", {_local_day_start(a.value)}};
    case Kind::before: return {"COALESCE(e.date_sort, e.date) < ?", {_local_day_start(a.value)}};
    case Kind::larger:
      return {"(max(length(CAST(e.body_html AS BLOB)), length(CAST(e.body_text AS BLOB))) + "
              "COALESCE((SELECT SUM(t.size) FROM attachments t WHERE t.email_id = e.id), 0) >= ?)",
              {a.bytes}};
    case Kind::category: return {"e.category = ?", {a.value}};
  }
  return {"0", {}};
}

bool _countable(const SearchAtom& a) {
  return a.kind == Kind::category || (a.kind == Kind::flag && a.flag != SearchFlag::answered);
}

// The clause as one FTS5 expression, when the index answers all of it.
std::optional<std::string> _fts_clause(const SearchClause& c, bool current_index) {
  std::vector<std::string> parts;
  for (const auto& a : c.any_of) {
    auto expr = _fts(a, current_index);
    if (!expr) return std::nullopt;
    parts.push_back(*expr);
  }
  if (parts.size() == 1) return parts[0];
  return "(" + text::join(parts, " OR ") + ")";
}

}  // namespace

SearchSql search_sql(const SearchQuery& query, bool current_index) {
  SearchSql out;
  std::vector<std::string> included, excluded;
  auto add = [&](Sql s) {
    out.conditions.push_back(std::move(s.text));
    for (auto& p : s.params) out.params.push_back(std::move(p));
  };
  for (const auto& c : query.clauses) {
    if (current_index) {
      if (auto expr = _fts_clause(c, current_index)) {
        (c.excluded ? excluded : included).push_back(*expr);
        // The index folds some letters more widely than LIKE: a short word
        // with such a letter is checked against the row as well.
        const SearchAtom& a = c.any_of[0];
        if (!c.excluded && c.any_of.size() == 1 && _short(a.value) && db::needs_like_check(a.value)) {
          add(_like(_columns(a.field), a.value, true));
        }
        out.countable = false;
        continue;
      }
    }
    std::vector<Sql> parts;
    for (const auto& a : c.any_of) {
      parts.push_back(_atom(a, current_index));
      if (!_countable(a)) out.countable = false;
    }
    Sql joined;
    std::vector<std::string> texts;
    for (auto& p : parts) {
      texts.push_back(p.text);
      for (auto& v : p.params) joined.params.push_back(std::move(v));
    }
    joined.text = texts.size() == 1 ? texts[0] : "(" + text::join(texts, " OR ") + ")";
    if (c.excluded) joined.text = "NOT " + joined.text;
    add(std::move(joined));
  }
  if (!included.empty()) {
    out.match = text::join(included, " AND ");
    if (!excluded.empty()) out.match = "(" + out.match + ") NOT (" + text::join(excluded, " OR ") + ")";
  } else if (!excluded.empty()) {
    add({"e.id NOT IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)", {text::join(excluded, " OR ")}});
  }
  return out;
}

}  // namespace velmo::store
