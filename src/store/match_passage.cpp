// Cutting the passage around a search hit.
#include "store/match_passage.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/text_search.hpp"
#include "util/text.hpp"

namespace velmo::store {
namespace {

size_t _char_len(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

bool _space(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (s.compare(i, 2, "\xC2\xA0") == 0) return len = 2, true;       // no-break space
  if (s.compare(i, 3, "\xE3\x80\x80") == 0) return len = 3, true;   // ideographic space
  return false;
}

// `s` with every run of white space as one blank.
std::string _collapse(std::string_view s) {
  std::string out;
  bool blank = false;
  for (size_t i = 0, n; i < s.size(); i += n) {
    if (_space(s, i, n)) {
      blank = true;
      continue;
    }
    n = std::min(_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
    if (blank) out += ' ';
    blank = false;
    out.append(s.substr(i, n));
  }
  if (blank) out += ' ';
  return out;
}

// The last `chars` characters of `s`.
std::string_view _tail_chars(std::string_view s, size_t chars) {
  size_t i = s.size();
  for (size_t k = 0; k < chars && i > 0; ++k) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  return s.substr(i);
}

}  // namespace

Json match_passage(std::string_view body_text, std::string_view q) {
  auto hit = db::find_folded(body_text, q);
  if (!hit) return nullptr;
  // Context is cut from a window a little wider than needed, so the collapsed
  // white space still leaves enough characters.
  std::string_view before_raw = body_text.substr(0, hit->first);
  before_raw = _tail_chars(before_raw, PASSAGE_BEFORE_CHARS * 4);
  std::string before = _collapse(before_raw);
  std::string after = _collapse(text::utf8_prefix(body_text.substr(hit->second), PASSAGE_AFTER_CHARS * 4));
  before = std::string(_tail_chars(before, PASSAGE_BEFORE_CHARS));
  after = text::utf8_prefix(after, PASSAGE_AFTER_CHARS);
  if (!before.empty() && before.front() == ' ') before.erase(0, 1);
  if (!after.empty() && after.back() == ' ') after.pop_back();
  return Json{{"before", text::to_valid_utf8(before)},
              {"match", text::to_valid_utf8(_collapse(body_text.substr(hit->first, hit->second - hit->first)))},
              {"after", text::to_valid_utf8(after)}};
}

}  // namespace velmo::store
