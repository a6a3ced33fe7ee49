// The traditional-to-simplified character table, built from OpenCC.
#include "util/han_fold.hpp"

#include <opencc/opencc.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "util/log.hpp"

namespace velmo::han {
namespace {

// The ideographs looked up: the unified ones with extension A, and the
// compatibility ones. The supplementary planes hold almost no traditional forms
// with a simplified one and would double the time the table takes to build.
constexpr char32_t RANGES[][2] = {
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF},
};


// The single code point `s` encodes, or 0 when it is not exactly one.
char32_t _single(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len = b(0) < 0x80 ? 1 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : 2;
  if (s.size() != len) return 0;
  char32_t c = len == 1 ? b(0) : len == 2 ? b(0) & 0x1F : len == 3 ? b(0) & 0x0F : b(0) & 0x07;
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3F);
  return c;
}

using Table = std::unordered_map<char32_t, char32_t>;

Table _build() {
  Table table;
  opencc_t cc = opencc_open(OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP);
  if (cc == reinterpret_cast<opencc_t>(-1)) {
    log::Logger("search").warning("OpenCC 繁简转换表不可用，繁简字不互相匹配");
    return table;
  }
  // One character per line: a line feed ends every phrase, so each character
  // is converted on its own.
  std::string input;
  std::vector<char32_t> order;
  for (const auto& r : RANGES) {
    for (char32_t c = r[0]; c <= r[1]; ++c) {
      append_utf8(input, c);
      input += '\n';
      order.push_back(c);
    }
  }
  char* out = opencc_convert_utf8(cc, input.data(), input.size());
  if (out) {
    std::string_view rest(out);
    for (char32_t c : order) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;
      char32_t s = _single(rest.substr(0, nl));
      if (s != 0 && s != c) table.emplace(c, s);
      rest.remove_prefix(nl + 1);
    }
    opencc_convert_utf8_free(out);
  }
  opencc_close(cc);
  return table;
}

const Table& _table() {
  static const Table table = _build();  // the process-wide fold table
  return table;
}

}  // namespace

char32_t simplified(char32_t c) {
  if (c < 0x3400) return c;
  const Table& t = _table();
  auto it = t.find(c);
  return it == t.end() ? c : it->second;
}

void preload() { (void)_table(); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace velmo::han
