// The search folding, the "velmo_trigram" FTS5 tokenizer and fold_han().
#include "db/text_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

#include "util/han_fold.hpp"

namespace velmo::db {
namespace {

// One character of a text: its folded value and where it stands.
struct Char {
  char32_t folded;
  int start;  // byte offsets in the text
  int end;
};

// Reads one character at s[i] the way SQLite's sqlite3Utf8Read does.
char32_t _read(const unsigned char* s, size_t n, size_t& i) {
  char32_t c = s[i++];
  // A stray continuation byte (0x80 to 0xBF) also ends here and counts as one character with its
  // own byte value.
  if (c < 0xC0) return c;
  static constexpr unsigned char LEAD[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
  };
  // The loop below takes however many continuation bytes follow, not the number the lead byte
  // announces, so an overlong run stays one character and a cut-off sequence ends at `n`.
  c = LEAD[c - 0xC0];
  while (i < n && (s[i] & 0xC0) == 0x80) c = (c << 6) + (s[i++] & 0x3F);
  // Replaces overlong forms of ASCII, surrogates (the first mask covers U+D800 to U+DFFF) and the
  // pair U+FFFE and U+FFFF.
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// Lower case of the non-ASCII capitals the index folds; `c` itself otherwise.
char32_t _lower_beyond_ascii(char32_t c) {
  if (c < 0xC0) return c;
  // U+00D7 is the multiplication sign in the middle of the capitals and has no lower case.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  if (c < 0x100) return c;
  // Capitals and small letters alternate here with the capital on the even code, so 0x100 gives
  // 0x101; in the ranges of the next line the capital is odd, so 0x139 gives 0x13A.
  if (c <= 0x137 || (c >= 0x14A && c <= 0x177)) return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  // U+03A2 is an unassigned gap between the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB) return c == 0x3A2 ? c : c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return c % 2 == 0 ? c + 1 : c;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Characters whose fold class in the index is wider than under LIKE: the
// capitals above and their lower-case forms.
const std::bitset<0x10000>& _cased_beyond_ascii() {
  static const std::bitset<0x10000> set = [] {  // process-wide, read-only
    std::bitset<0x10000> s;
    // Stopping at 0x10000 loses nothing: the capitals folded above and their results all lie below
    // it, so both fit the set.
    for (char32_t c = 0x80; c < 0x10000; ++c) {
      char32_t l = _lower_beyond_ascii(c);
      if (l != c) {
        s.set(c);
        // The small letter is marked too, because a query "über" finds "Über" in the index while
        // LIKE does not match the two.
        s.set(l);
      }
    }
    return s;
  }();
  return set;
}

char32_t _fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return _lower_beyond_ascii(han::simplified(c));
}

// Yields one entry per character read, with offsets into the original bytes, so a match on folded
// text can be reported in the caller's text even where folding changes the byte length. A negative
// length counts as empty.
std::vector<Char> _chars(const char* text, int n) {
  std::vector<Char> out;
  auto s = reinterpret_cast<const unsigned char*>(text);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  out.reserve(len);
  for (size_t i = 0; i < len;) {
    size_t start = i;
    char32_t c = _read(s, len, i);
    out.push_back({_fold(c), static_cast<int>(start), static_cast<int>(i)});
  }
  return out;
}

// ---- the FTS5 tokenizer --------------------------------------------------------

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// The token is built from folded characters but its range comes from the original text, so the two
// can differ in length. `count` must be at least 1.
int _emit(void* ctx, TokenFn x_token, const std::vector<Char>& chars, size_t from, size_t count, int flags) {
  std::string token;
  for (size_t k = from; k < from + count; ++k) han::append_utf8(token, chars[k].folded);
  return x_token(ctx, flags, token.data(), static_cast<int>(token.size()), chars[from].start,
                 chars[from + count - 1].end);
}

int _create(void*, const char**, int n_arg, Fts5Tokenizer** out) {
  if (n_arg != 0) return SQLITE_ERROR;
  static int instance;  // the tokenizer keeps no state; any non-null handle will do
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void _delete(Fts5Tokenizer*) {}

// For a stored "abcd" this emits "abc", "bcd", then "cd" and "d" at the position of "bcd". A
// stored "ab" gives "ab" and a colocated "b". The query "abcd" gives only "abc" and "bcd".
int _tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n, TokenFn x_token) {
  std::vector<Char> chars = _chars(text, n);
  size_t count = chars.size();
  if (flags & FTS5_TOKENIZE_QUERY) {
    if (count == 0) return SQLITE_OK;
    // A short text is a token only as a prefix; as a whole token it would
    // wrongly equal the tail tokens of values that end with it.
    if (count < 3) return (flags & FTS5_TOKENIZE_PREFIX) ? _emit(ctx, x_token, chars, 0, count, 0) : SQLITE_OK;
  }
  int rc = SQLITE_OK;
  // Written as i + 3 <= count because count - 3 would wrap around for short texts. An error from
  // the callback ends the loop and is returned to FTS5.
  for (size_t i = 0; i + 3 <= count && rc == SQLITE_OK; ++i) rc = _emit(ctx, x_token, chars, i, 3, 0);
  // Queries get no tail tokens: FTS5 treats colocated query tokens as synonyms, so "cd" could
  // match in place of "bcd".
  if (flags & FTS5_TOKENIZE_QUERY) return rc;
  // The tail tokens share the last window's position (or take the first one).
  int tail_flags = count >= 3 ? FTS5_TOKEN_COLOCATED : 0;
  if (count >= 2 && rc == SQLITE_OK) {
    rc = _emit(ctx, x_token, chars, count - 2, 2, tail_flags);
    tail_flags = FTS5_TOKEN_COLOCATED;
  }
  if (count >= 1 && rc == SQLITE_OK) rc = _emit(ctx, x_token, chars, count - 1, 1, tail_flags);
  return rc;
}

// FTS5 hands out its API by writing through the bound pointer while the statement is stepped. The
// type string must match exactly for that, and `api` stays null when nothing was written.
fts5_api* _fts5(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

void _fold_han_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // Fetched before the byte count below, as this call may convert a number to text.
  auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string out = fold_han(std::string_view(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// An error returned here makes the sqlite3_open that triggered it fail, so a connection does not
// come up without the tokenizer or fold_han().
int _init(sqlite3* db, char**, const sqlite3_api_routines*) {
  fts5_api* api = _fts5(db);
  if (!api) return SQLITE_ERROR;
  static fts5_tokenizer tokenizer = {_create, _delete, _tokenize};
  int rc = api->xCreateTokenizer(api, SEARCH_TOKENIZER, nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) return rc;
  // DETERMINISTIC lets SQL use the function in index expressions; INNOCUOUS keeps it usable from
  // triggers and views when the schema is not trusted.
  return sqlite3_create_function_v2(db, "fold_han", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, _fold_han_sql, nullptr, nullptr, nullptr);
}

}  // namespace

void register_text_search() {
  // The static initializer runs once per process, even with several threads constructing
  // connections.
  static const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(_init));
  (void)rc;
}

size_t search_length(std::string_view s) {
  size_t count = 0;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++count) _read(p, s.size(), i);
  return count;
}

std::string fold_han(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = _read(p, s.size(), i);
    // Characters below U+3400 skip the lookup and are copied as they stand.
    char32_t f = c >= 0x3400 ? han::simplified(c) : c;
    if (f == c) {
      out.append(s.substr(start, i - start));  // unchanged bytes, invalid ones included
    } else {
      han::append_utf8(out, f);
    }
  }
  return out;
}

bool needs_like_check(std::string_view q) {
  auto p = reinterpret_cast<const unsigned char*>(q.data());
  for (size_t i = 0; i < q.size();) {
    char32_t c = han::simplified(_read(p, q.size(), i));
    // The upper bound must be tested first, since bitset::test throws for an index outside the
    // set.
    if (c >= 0x80 && c < 0x10000 && _cased_beyond_ascii().test(c)) return true;
  }
  return false;
}

std::optional<std::pair<size_t, size_t>> find_folded(std::string_view text, std::string_view q) {
  std::vector<Char> needle = _chars(q.data(), static_cast<int>(q.size()));
  // Char holds offsets as int, so a longer text could not be addressed.
  if (needle.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::vector<Char> hay = _chars(text.data(), static_cast<int>(text.size()));
  auto same = [](const Char& a, const Char& b) { return a.folded == b.folded; };
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), same);
  if (it == hay.end()) return std::nullopt;
  // The range ends where the last matched character ends: "ü" in "aÜb" gives [1, 3), as "Ü" takes
  // two bytes.
  auto last = it + static_cast<long>(needle.size()) - 1;
  return std::pair<size_t, size_t>(static_cast<size_t>(it->start), static_cast<size_t>(last->end));
}

}  // namespace velmo::db
