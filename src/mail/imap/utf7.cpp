// Modified UTF-7: printable US-ASCII stands for itself ("&" is written "&-");
// everything else is UTF-16BE in modified base64 (',' for '/', no padding)
// between '&' and '-'.
#include "mail/imap/utf7.hpp"

#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of B64. '=' and '/' give -1, so padding and ordinary base64 are rejected by the
// decoder.
int _b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Decodes valid UTF-8 into code points (the input has been repaired).
std::vector<uint32_t> _code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0f;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits. The bound on i + k keeps the loop inside the text even
    // if a sequence were cut off.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void _append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Writes one shifted run. U+00E9 is 0000000011101001, which splits into 000000, 001110 and 1001;
// the last group is filled with zeros to 100100, giving 0, 14, 36 and so "&AOk-".
void _flush_base64(std::string& out, const std::vector<uint16_t>& units) {
  out.push_back('&');
  uint32_t bits = 0;
  int nbits = 0;
  for (uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(B64[(bits >> nbits) & 0x3f]);
    }
    // Drops the bits already written. At most four remain, so adding the next 16 cannot overflow
    // `bits`.
    bits &= (1u << nbits) - 1;
  }
  if (nbits > 0) out.push_back(B64[(bits << (6 - nbits)) & 0x3f]);
  out.push_back('-');
}

}  // namespace

std::string utf7_encode(std::string_view utf8) {
  std::string valid = text::to_valid_utf8(utf8);
  std::string out;
  // UTF-16 units waiting to be written. Neighbouring non-ASCII characters share one "&...-" run,
  // which is flushed before the next printable character to keep the order.
  std::vector<uint16_t> pending;
  for (uint32_t cp : _code_points(valid)) {
    if (cp >= 0x20 && cp <= 0x7e) {
      if (!pending.empty()) {
        _flush_base64(out, pending);
        pending.clear();
      }
      if (cp == '&') {
        out += "&-";
      } else {
        out.push_back(static_cast<char>(cp));
      }
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      pending.push_back(static_cast<uint16_t>(0xd800 | (cp >> 10)));
      pending.push_back(static_cast<uint16_t>(0xdc00 | (cp & 0x3ff)));
    } else {
      pending.push_back(static_cast<uint16_t>(cp));
    }
  }
  if (!pending.empty()) _flush_base64(out, pending);
  return out;
}

std::optional<std::string> utf7_decode(std::string_view wire) {
  std::string out;
  for (size_t i = 0; i < wire.size();) {
    char c = wire[i];
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc > 0x7e) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // '-' is not in the modified base64 alphabet, so the first one found closes the run.
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    std::vector<uint16_t> units;
    for (size_t k = i + 1; k < end; ++k) {
      int v = _b64_value(wire[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      // A unit is complete once 16 bits are there. "AOk" brings 18 bits: the unit 0x00E9 and two
      // leftover zero bits, which the check below accepts.
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xffff));
        bits &= (1u << nbits) - 1;
      }
    }
    // Leftover bits must be fewer than six and zero.
    if (nbits >= 6 || bits != 0 || units.empty()) return std::nullopt;
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t u = units[k];
      if (u >= 0xd800 && u <= 0xdbff) {
        if (k + 1 >= units.size() || units[k + 1] < 0xdc00 || units[k + 1] > 0xdfff) return std::nullopt;
        // Reverses the split made in utf7_encode(): D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra ++k then skips the low half.
        uint32_t cp = 0x10000 + ((u - 0xd800) << 10) + (units[k + 1] - 0xdc00);
        _append_utf8(out, cp);
        ++k;
      } else if ((u >= 0xdc00 && u <= 0xdfff) || (u >= 0x20 && u <= 0x7e)) {
        return std::nullopt;  // a lone surrogate, or printable ASCII that must stand for itself
      } else {
        _append_utf8(out, u);
      }
    }
    i = end + 1;
  }
  return out;
}

std::string mailbox_display_name(std::string_view wire) {
  // Some spellings decode but are not what utf7_encode() would write. "&AOk-&AOk-" decodes to two
  // U+00E9, which encode as "&AOkA6Q-"; showing the decoded form would lose the server's name for
  // the folder.
  if (auto decoded = utf7_decode(wire); decoded && utf7_encode(*decoded) == wire) return *decoded;
  return text::to_valid_utf8(wire);
}

}  // namespace velmo::mail::imap
