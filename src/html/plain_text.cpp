// HTML to plain text, for the plain-text part of sent mail and for checks over
// a body: the text in document order with a line feed for each <br> and after
// each block, table cells separated by spaces, runs of blank lines collapsed to
// one, no-break spaces made plain and white space trimmed at both ends.
#include "html/html_dom.hpp"
#include "html/mail_html.hpp"

namespace velmo::html {
namespace {

using html::Node;

bool _block(std::string_view n) {
  return n == "p" || n == "div" || n == "li" || n == "tr" || n == "blockquote" || n == "pre" ||
         (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
}

void _emit(const Node& n, bool in_cell, std::string& out) {
  bool after_br = false;
  for (const auto& c : n.children) {
    if (c->kind == Node::Kind::text) {
      std::string_view t = c->text;
      if (after_br && t.starts_with('\n')) t.remove_prefix(1);
      out.append(t);
      after_br = false;
      continue;
    }
    after_br = c->name == "br";
    if (after_br) {
      out += '\n';
      continue;
    }
    bool cell = c->name == "td" || c->name == "th";
    _emit(*c, in_cell || cell, out);
    if (_block(c->name)) out += (in_cell && (c->name == "p" || c->name == "div")) ? ' ' : '\n';
    if (cell) out += ' ';
  }
}

// Length of the white-space character at s[i] (as Unicode counts white space),
// or 0.
size_t _space_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 ||
                                        b(i + 2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view _strip(std::string_view s) {
  while (size_t n = _space_len(s, 0)) s.remove_prefix(n);
  for (;;) {
    // Trailing white space is at most three bytes long; try each length.
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (_space_len(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

}  // namespace

std::string html_to_plain_text(std::string_view html) {
  if (html.empty()) return std::string();
  auto root = html::parse_fragment(html);
  std::string raw;
  _emit(*root, false, raw);
  std::string out;
  out.reserve(raw.size());
  size_t feeds = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      if (++feeds <= 2) out += '\n';
      continue;
    }
    feeds = 0;
    if (raw[i] == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xA0') {
      out += ' ';
      ++i;
      continue;
    }
    out += raw[i];
  }
  return std::string(_strip(out));
}

}  // namespace velmo::html
