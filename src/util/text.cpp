// UTF-8 and string helpers. Validation follows RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF.
#include "util/text.hpp"

#include <charconv>

namespace velmo::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t _seq_len(std::string_view s, size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size();
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below U+0080,
  // which fit in one byte. A following byte has the form 10xxxxxx, hence the mask 0xC0. The bounds
  // test comes first, so a sequence cut off at the end gives 0 without reading past it.
  if (c >= 0xC2 && c <= 0xDF) {
    return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // F0 followed by less than 0x90 would encode a value below U+10000, which fits in three bytes.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 would begin U+110000, just past the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = _seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// After an invalid byte it moves on by one byte and tries again, so a damaged sequence may yield
// several marks: E4 BD 41 becomes two U+FFFD and then "A".
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') {
      ++i;
      continue;
    }
    size_t len = _seq_len(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters fall outside A-Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the input once and never rereads its output, so the "&" of an added reference is not
// escaped again. Text that was already escaped is: "&lt;" becomes "&amp;lt;".
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Yields one part more than there are separators and keeps empty ones: "a,,b" gives "a", "", "b",
// and an empty text gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool parse_int64(std::string_view s, long long& out) {
  // from_chars accepts a minus sign but no plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number out of range sets `ec`; trailing text leaves `ptr` short of the end. For "12x" the
  // result is false although `out` already holds 12, so callers must not use it then.
  return ec == std::errc() && ptr == s.data() + s.size();
}

size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = _seq_len(s, i);
    i += len ? len : 1;
    ++count;
  }
  return count;
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len = _seq_len(s, i);
    // An invalid byte counts as one character, as in utf8_length(), so the cut never falls inside
    // a valid sequence.
    i += len ? len : 1;
  }
  return std::string(s.substr(0, i));
}

}  // namespace velmo::text
