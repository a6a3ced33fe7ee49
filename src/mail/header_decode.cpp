// Lenient header decoding: encoded words repaired across folds, undeclared
// 8-bit text decoded by candidates (rules in header_decode.hpp).
#include "mail/header_decode.hpp"

#include <uchardet/uchardet.h>

#include <memory>
#include <optional>
#include <vector>

#include "mail/charset.hpp"
#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Charset names longer than this are not charset names.
constexpr size_t MAX_CHARSET_NAME = 64;

bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool _is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
bool _is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}
// Q text as sent, 8-bit bytes included (some mailers never encode them).
bool _is_q_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u > ' ' && u < 0x7f && c != '?');
}
int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code points of valid UTF-8 (callers check validity first).
std::vector<char32_t> _code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// No private-use and no replacement characters: the mark of a wrong guess.
bool _clean(std::string_view utf8) {
  for (char32_t cp : _code_points(utf8)) {
    if (cp == 0xFFFD || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  }
  return true;
}

bool _is_cjk_charset(std::string_view name) {
  std::string n = iconv_charset_name(name);
  return n == "GB18030" || n == "CP950" || n == "BIG5-HKSCS" || n == "CP932" || n == "CP949" || n == "EUC-TW" ||
         n == "EUC-JP" || n == "ISO-2022-JP" || n == "HZ-GB-2312";
}

std::string _detect(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> h(uchardet_new(), uchardet_delete);
  if (!h) return {};
  if (uchardet_handle_data(h.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(h.get());
  const char* name = uchardet_get_charset(h.get());
  return name ? name : "";
}

// The first candidate whose decode is clean; else the first that decodes.
std::optional<std::string> _pick(std::string_view bytes, const std::vector<std::string>& candidates) {
  std::optional<std::string> fallback;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    auto out = convert_to_utf8(bytes, c, false);
    if (!out) continue;
    if (_clean(*out)) return out;
    if (!fallback) fallback = std::move(out);
  }
  return fallback;
}

bool _useful_hint(std::string_view hint) {
  std::string n = iconv_charset_name(hint);
  return !n.empty() && n != "UTF-8" && n != "WINDOWS-1252";
}

// UTF-8 whose every non-ASCII character is in U+0080..U+00FF: possibly CJK
// bytes that went through a Latin-1 decode once. The original bytes when a
// CJK reading of them is clean and the detector or the body agree on it.
std::optional<std::string> _undo_latin1(std::string_view utf8, std::string_view hint) {
  std::string bytes;
  int high = 0;
  for (char32_t cp : _code_points(utf8)) {
    if (cp > 0xFF) return std::nullopt;
    if (cp >= 0x80) ++high;
    bytes.push_back(static_cast<char>(cp));
  }
  if (high < 4) return std::nullopt;
  std::string detected = _detect(bytes);
  std::vector<std::string> candidates;
  if (_is_cjk_charset(hint)) candidates.emplace_back(hint);
  if (_is_cjk_charset(detected)) candidates.push_back(detected);
  if (candidates.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    auto out = convert_to_utf8(bytes, c, false);
    if (out && _clean(*out)) return out;
  }
  return std::nullopt;
}

// One parsed encoded word.
struct EncodedWord {
  std::string charset;
  std::string bytes;  // decoded from B or Q
  size_t end = 0;     // index after the word in the raw text
};

std::string _decode_b(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;  // padding, stray blanks
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string _decode_q(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() + 0 && _hex(text[i + 1]) >= 0 && _hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(_hex(text[i + 1]) * 16 + _hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The whitespace run from `i` and whether it holds a line break.
size_t _skip_space(std::string_view s, size_t i, bool& folded) {
  folded = false;
  while (i < s.size() && _is_space(s[i])) {
    if (s[i] == '\n') folded = true;
    ++i;
  }
  return i;
}

// Parses an encoded word starting at `at` ("=?"). Its encoded text may be cut
// by whitespace (a fold) and may lack the closing "?=": it then continues over
// a fold while what follows is valid encoded text ending in "?=", or, for an
// unclosed word, valid encoded text up to the end of the value.
// In structured headers (`structured`) a backslash inside the encoded text is
// the quoted-pair of a surrounding quoted string and is dropped.
std::optional<EncodedWord> _encoded_word(std::string_view s, size_t at, bool structured) {
  size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 - at - 2 == 0 || q1 - at - 2 > MAX_CHARSET_NAME) return std::nullopt;
  std::string_view charset = s.substr(at + 2, q1 - at - 2);
  for (char c : charset) {
    if (_is_space(c) || c == '=' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = static_cast<char>(s[q1 + 1] | 0x20);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  auto valid = [&](char c) { return enc == 'b' ? _is_base64_char(c) : _is_q_char(c); };

  std::string text;
  size_t i = q1 + 3;
  bool closed = false;
  for (;;) {
    while (i < s.size() && !_is_space(s[i]) && !(s[i] == '?' && i + 1 < s.size() && s[i + 1] == '=')) {
      if (structured && s[i] == '\\' && i + 1 < s.size() && !_is_space(s[i + 1])) ++i;
      if (!valid(s[i])) return std::nullopt;
      text.push_back(s[i++]);
    }
    if (i < s.size() && s[i] == '?') {
      i += 2;
      closed = true;
      break;
    }
    // Whitespace or the end: does the word go on after it?
    bool folded = false;
    size_t next = _skip_space(s, i, folded);
    if (next >= s.size() || (s.substr(next).starts_with("=?"))) break;
    size_t run_end = next;
    while (run_end < s.size() && !_is_space(s[run_end])) ++run_end;
    std::string_view run = s.substr(next, run_end - next);
    size_t close = run.find("?=");
    std::string_view body = close == std::string_view::npos ? run : run.substr(0, close);
    bool all_valid = !body.empty() || close != std::string_view::npos;
    for (char c : body) all_valid = all_valid && valid(c);
    bool continues = false;
    if (all_valid && close != std::string_view::npos) {
      continues = true;  // "?=" further on: the encoded text was cut
    } else if (all_valid && folded && text::trim(s.substr(run_end)).empty()) {
      // An unclosed word followed by encoded-looking text to the end.
      continues = enc == 'b' || body.find('=') != std::string_view::npos;
    }
    if (!continues) break;
    i = next;
  }
  if (!closed && text.empty()) return std::nullopt;
  EncodedWord w;
  std::string cs(charset);
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
  w.charset = cs;
  w.bytes = enc == 'b' ? _decode_b(text) : _decode_q(text);
  w.end = i;
  return w;
}

std::string _decode_word_bytes(std::string_view bytes, std::string_view charset, std::string_view hint) {
  std::string declared = iconv_charset_name(charset);
  if (_is_ascii(bytes)) {
    // 7-bit charsets (ISO-2022-JP, UTF-7, HZ) still need their converter.
    if (auto out = convert_to_utf8(bytes, charset, false); out && _clean(*out)) return *out;
    return std::string(bytes);
  }
  if (declared == "UTF-8" || declared == "WINDOWS-1252") {
    // Frequently wrong both ways: UTF-8 labelled Latin-1 and the reverse.
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
  }
  auto out = convert_to_utf8(bytes, charset, false);
  if (out && _clean(*out)) return *out;
  return decode_undeclared(bytes, hint.empty() ? charset : hint);
}

struct Piece {
  bool encoded = false;
  std::string charset;
  std::string bytes;
};

// Splits a raw value into text and encoded pieces, folds undone. Whitespace
// between two encoded words is dropped, and adjacent encoded words of one
// charset are joined before decoding (a character may be split across them).
std::vector<Piece> _pieces(std::string_view raw, bool structured) {
  std::vector<Piece> out;
  auto add_text = [&](std::string_view t) {
    if (out.empty() || out.back().encoded) out.push_back(Piece{});
    out.back().bytes.append(t);
  };
  size_t i = 0;
  while (i < raw.size()) {
    if (raw.substr(i).starts_with("=?")) {
      if (auto w = _encoded_word(raw, i, structured)) {
        // Whitespace alone since the previous encoded word does not count.
        if (out.size() >= 2 && !out.back().encoded && out[out.size() - 2].encoded &&
            text::trim(out.back().bytes).empty()) {
          out.pop_back();
        }
        if (!out.empty() && out.back().encoded && text::lower_ascii(out.back().charset) == text::lower_ascii(w->charset)) {
          out.back().bytes += w->bytes;
        } else {
          out.push_back(Piece{true, w->charset, std::move(w->bytes)});
        }
        i = w->end;
        continue;
      }
    }
    char c = raw[i];
    if (c == '\r' || c == '\n') {
      ++i;  // unfolding: the line break goes, the blank after it stays
      continue;
    }
    add_text(raw.substr(i, 1));
    ++i;
  }
  return out;
}

std::string _decode_text_piece(std::string_view bytes, std::string_view hint) {
  if (_is_ascii(bytes)) return std::string(bytes);
  return decode_undeclared(bytes, hint);
}

std::string _base64(std::string_view in) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], ALPHABET[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::string decode_undeclared(std::string_view bytes, std::string_view body_charset) {
  if (text::is_valid_utf8(bytes)) {
    if (auto repaired = _undo_latin1(bytes, body_charset)) return *repaired;
    return std::string(bytes);
  }
  std::vector<std::string> candidates;
  if (_useful_hint(body_charset)) candidates.emplace_back(body_charset);
  // On a few bytes the detector often answers a Latin charset, which always
  // decodes: such an answer only comes after the Chinese candidates.
  std::string detected = _detect(bytes);
  bool multibyte = _is_cjk_charset(detected) || iconv_charset_name(detected) == "UTF-8";
  if (multibyte) candidates.push_back(detected);
  for (const char* c : {"gb18030", "big5"}) candidates.emplace_back(c);
  if (!multibyte) candidates.push_back(detected);
  candidates.emplace_back("windows-1252");
  if (auto out = _pick(bytes, candidates)) return text::to_valid_utf8(*out);
  return text::to_valid_utf8(bytes);
}

std::string decode_header_text(std::string_view raw, std::string_view body_charset) {
  std::string out;
  for (const Piece& p : _pieces(raw, false)) {
    out += p.encoded ? _decode_word_bytes(p.bytes, p.charset, body_charset) : _decode_text_piece(p.bytes, body_charset);
  }
  return text::to_valid_utf8(text::trim(out));
}

std::string normalize_address_header(std::string_view raw, std::string_view body_charset) {
  std::string out;
  for (const Piece& p : _pieces(raw, true)) {
    if (!p.encoded) {
      out += _decode_text_piece(p.bytes, body_charset);
      continue;
    }
    std::string utf8 = text::to_valid_utf8(_decode_word_bytes(p.bytes, p.charset, body_charset));
    // Some mailers encode the whole "name <address>": the address goes back
    // to plain text so that it is read as one.
    std::string address;
    if (size_t lt = utf8.rfind('<'); lt != std::string::npos && utf8.find('@', lt) != std::string::npos &&
                                     utf8.find('>', lt) != std::string::npos) {
      address = utf8.substr(lt);
      utf8 = std::string(text::trim(utf8.substr(0, lt)));
    }
    // Re-encoded so that quotes or commas inside the text stay part of the name.
    if (!out.empty() && !_is_space(out.back()) && out.back() != '"' && out.back() != '<') out += ' ';
    if (!utf8.empty()) out += "=?UTF-8?B?" + _base64(utf8) + "?=";
    if (!address.empty()) out += (utf8.empty() ? "" : " ") + address;
  }
  return out;
}

}  // namespace velmo::mail
