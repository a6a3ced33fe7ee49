// Reading the search box's query language.
#include "store/search_query.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "ai/categories.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

// One piece of the query as typed, before OR joins pieces into clauses.
struct Piece {
  SearchAtom atom;
  // Set by a leading minus. It decides the clause the piece opens; a piece joined by OR is never
  // excluded.
  bool excluded = false;
  bool bare_or = false;  // the unquoted word OR
};

// ASCII digits only, and false for empty text. Together with the callers' length limits this keeps
// std::stoi and std::stoll from throwing on a sign, a letter or a number too large.
bool _digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DD or YYYY/M/D (one or two digits for month and day) as YYYY-MM-DD.
std::optional<std::string> _day(std::string_view v) {
  // The fifth byte fixes the separator, so a year needs four characters. Mixed forms fail:
  // "2026-12/1" splits at '-' into two parts, not three.
  char sep = v.size() > 4 ? v[4] : '\0';
  if (sep != '-' && sep != '/') return std::nullopt;
  auto parts = text::split(v, sep);
  if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() > 2 || parts[2].size() > 2) return std::nullopt;
  if (!_digits(parts[0]) || !_digits(parts[1]) || !_digits(parts[2])) return std::nullopt;
  int year = std::stoi(parts[0]), month = std::stoi(parts[1]), day = std::stoi(parts[2]);
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes DAYS. February gains a day only in a leap year, so
  // 2024-2-29 passes (28 + 1) and 2023-2-29 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  // Room for any int, so the compiler can see nothing is cut (the checks
  // above keep the text at ten characters).
  char out[40];
  // Zero padding turns 2026/12/1 into 2026-12-01. search_sql cuts year, month and day out at fixed
  // positions, so it depends on this width.
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
  return std::string(out);
}

// "5M", "300k", "2mb", "1024" as bytes.
std::optional<long long> _size(std::string_view v) {
  std::string s = text::lower_ascii(v);
  // A trailing b is dropped before the unit is read: "2mb" becomes "2m", then 2 * 1048576 =
  // 2097152. A lone "b" stays and fails the digit test below.
  if (s.size() > 1 && s.back() == 'b') s.pop_back();
  long long unit = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'm' || s.back() == 'g')) {
    unit = s.back() == 'k' ? 1024LL : s.back() == 'm' ? 1024LL * 1024 : 1024LL * 1024 * 1024;
    s.pop_back();
  }
  // With at most nine digits, even 999999999g is about 1.07e18 and fits in a long long. A unit
  // without a number, such as "k", leaves an empty string and is refused.
  if (!_digits(s) || s.size() > 9) return std::nullopt;
  return std::stoll(s) * unit;
}

// Expects op in lower case. Any op other than "has" is read as "is", which holds because _operator
// passes only those two.
std::optional<SearchFlag> _flag(std::string_view op, std::string_view v) {
  std::string l = text::lower_ascii(v);
  if (op == "has") {
    if (l == "attachment" || l == "attachments" || l == "附件") return SearchFlag::attachment;
    return std::nullopt;
  }
  if (l == "unread" || l == "未读") return SearchFlag::unread;
  if (l == "read" || l == "已读") return SearchFlag::read;
  if (l == "starred" || l == "星标") return SearchFlag::starred;
  if (l == "answered" || l == "replied" || l == "已回复") return SearchFlag::answered;
  return std::nullopt;
}

// The atom for "op:value", or nothing when op is no operator or the value
// cannot be read for it.
std::optional<SearchAtom> _operator(std::string_view op_typed, const std::string& value, bool quoted) {
  std::string op = text::lower_ascii(op_typed);
  SearchAtom a;
  a.value = value;
  a.phrase = quoted;
  // An operator without a value is refused, so from:"" is searched as typed.
  if (value.empty()) return std::nullopt;
  static const std::pair<const char*, SearchField> FIELDS[] = {{"from", SearchField::from},
                                                               {"to", SearchField::to},
                                                               {"cc", SearchField::cc},
                                                               {"subject", SearchField::subject},
                                                               {"filename", SearchField::filename}};
  // These atoms keep the default kind, text; only the field narrows where the value is looked for.
  for (const auto& [name, field] : FIELDS) {
    if (op == name) {
      a.field = field;
      return a;
    }
  }
  if (op == "has" || op == "is") {
    auto flag = _flag(op, value);
    if (!flag) return std::nullopt;
    a.kind = SearchAtom::Kind::flag;
    a.flag = *flag;
    // The flag says it all; without this, is:read and is:已读 would compare as different atoms.
    a.value.clear();
    return a;
  }
  if (op == "in") {
    a.kind = SearchAtom::Kind::folder;
    return a;
  }
  if (op == "after" || op == "before") {
    auto day = _day(value);
    if (!day) return std::nullopt;
    a.kind = op == "after" ? SearchAtom::Kind::after : SearchAtom::Kind::before;
    a.value = *day;
    return a;
  }
  if (op == "larger") {
    auto bytes = _size(value);
    if (!bytes) return std::nullopt;
    a.kind = SearchAtom::Kind::larger;
    a.bytes = *bytes;
    return a;
  }
  if (op == "category") {
    a.kind = SearchAtom::Kind::category;
    std::string key = category_key(value);
    a.value = key.empty() ? value : key;  // an unknown category simply has no mail
    return a;
  }
  return std::nullopt;
}

bool _is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Consumes the query from the front. q_ is a view, so the caller's text must outlive the reader;
// the pieces hold copies of their own.
class Reader {
 public:
  explicit Reader(std::string_view q) : q_(q) {}

  std::vector<Piece> pieces() {
    std::vector<Piece> out;
    for (;;) {
      skip_space();
      if (q_.empty()) return out;
      // piece() takes at least one byte from non-empty input, which ends the loop. It yields
      // nothing for an empty pair of quotes.
      if (auto p = piece()) out.push_back(std::move(*p));
    }
  }

 private:
  void skip_space() {
    for (size_t n; (n = query_space_at(q_)) > 0;) q_.remove_prefix(n);
  }
  size_t word_end() const {
    size_t i = 0;
    while (i < q_.size() && query_space_at(q_.substr(i)) == 0) ++i;
    return i;
  }
  // The text up to the closing quote (or the end); q_ starts after the opening one.
  std::string quoted() {
    size_t close = q_.find('"');
    // Without a closing quote, find gives npos and substr takes the whole rest.
    std::string text(q_.substr(0, close));
    q_.remove_prefix(close == std::string_view::npos ? q_.size() : close + 1);
    return text;
  }

  std::optional<Piece> piece() {
    Piece p;
    // A minus excludes only when something follows it directly. In "- draft" it is a word of its
    // own, and "--x" excludes the text "-x".
    if (q_[0] == '-' && q_.size() > 1 && query_space_at(q_.substr(1)) == 0) {
      p.excluded = true;
      q_.remove_prefix(1);
    }
    if (q_[0] == '"') {
      q_.remove_prefix(1);
      p.atom.value = quoted();
      p.atom.phrase = true;
      if (p.atom.value.empty()) return std::nullopt;
      return p;
    }
    size_t name = 0;
    while (name < q_.size() && _is_name_char(q_[name])) ++name;
    // The value must touch the colon: "from: bob" reads as the two words "from:" and "bob".
    if (name > 0 && name + 1 < q_.size() && q_[name] == ':' && query_space_at(q_.substr(name + 1)) == 0) {
      std::string_view op = q_.substr(0, name);
      std::string_view rest = q_.substr(name + 1);
      bool is_quoted = rest[0] == '"';
      std::string_view saved = q_;
      std::string value;
      if (is_quoted) {
        q_ = rest.substr(1);
        value = quoted();
      } else {
        q_ = rest;
        size_t end = word_end();
        value = std::string(q_.substr(0, end));
        q_.remove_prefix(end);
      }
      if (auto atom = _operator(op, value, is_quoted)) {
        p.atom = std::move(*atom);
        return p;
      }
      // Rewinding also undoes a quoted read, so foo:"a b" becomes the two words foo:"a and b".
      q_ = saved;  // not an operator: the whole word is text
    }
    size_t end = word_end();
    p.atom.value = std::string(q_.substr(0, end));
    q_.remove_prefix(end);
    // Case matters: "or" is an ordinary word. A quoted "OR" has already returned above, and -OR
    // excludes the word.
    p.bare_or = !p.excluded && p.atom.value == "OR";
    return p;
  }

  std::string_view q_;
};

}  // namespace

size_t query_space_at(std::string_view s) {
  if (s.empty()) return 0;
  // char may be signed, and then a byte such as 0xc2 would never equal the constants below.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  // U+0085 and U+00A0 in UTF-8. A sequence cut off at the end of the text counts as no space.
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) {
    return 2;
  }
  if (s.size() < 3) return 0;
  auto c1 = static_cast<unsigned char>(s[1]);
  auto c2 = static_cast<unsigned char>(s[2]);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                                              // U+1680
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                                              // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                                              // U+3000
  return 0;
}

std::string category_key(std::string_view name) {
  std::string lower = text::lower_ascii(name);
  for (const auto& c : ai::categories()) {
    // Keys match in any ASCII case, labels only exactly as typed.
    if (lower == c.key || name == c.label) return c.key;
  }
  return {};
}

SearchQuery parse_search(std::string_view q) {
  // All pieces are read first, because an OR must look at the piece after it.
  std::vector<Piece> pieces = Reader(q).pieces();
  SearchQuery out;
  bool join_next = false;  // the previous piece was an OR between two clauses
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.bare_or) {
      // OR joins two included clauses; anywhere else it means nothing.
      bool between = !out.clauses.empty() && !out.clauses.back().excluded && i + 1 < pieces.size() &&
                     !pieces[i + 1].excluded && !pieces[i + 1].bare_or;
      // "a b OR c" gives the clauses {a} and {b, c}. In "a OR OR b" the first OR is dropped and
      // the second still joins a and b. In "-a OR b" the OR is dropped, leaving two clauses.
      join_next = between;
      continue;
    }
    if (join_next) {
      out.clauses.back().any_of.push_back(std::move(p.atom));
    } else {
      out.clauses.push_back(SearchClause{{std::move(p.atom)}, p.excluded});
    }
    join_next = false;
  }
  return out;
}

std::string SearchQuery::first_text() const {
  for (const auto& c : clauses) {
    // A clause with alternatives is skipped, since a hit need not contain its first one.
    if (c.excluded || c.any_of.size() != 1) continue;
    const SearchAtom& a = c.any_of[0];
    if (a.kind == SearchAtom::Kind::text && a.field == SearchField::any) return a.value;
  }
  return {};
}

// Excluded clauses count too, so -in:sent also returns true.
bool SearchQuery::has_folder() const {
  for (const auto& c : clauses) {
    for (const auto& a : c.any_of) {
      if (a.kind == SearchAtom::Kind::folder) return true;
    }
  }
  return false;
}

}  // namespace velmo::store
