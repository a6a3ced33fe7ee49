// Markdown written by the user, the AI, templates and signatures, converted with
// md4c (CommonMark with pipe tables; raw HTML passes). Before conversion the
// Enter rule turns each line break typed into a paragraph break unless the line
// is part of a structure (list, quote, heading, table, fenced code) or asks for
// a line break (two trailing spaces or a backslash), and keeps leading spaces as
// no-break spaces instead of letting four of them start a code block.
#include <md4c-html.h>

#include "html/mail_html.hpp"
#include "util/text.hpp"

namespace velmo::html {
namespace {

constexpr std::string_view LEADING_SPACE_MARK = "\xEE\x80\x80";  // U+E000, private use
constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";          // U+00A0

bool _space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view _lstrip(std::string_view s) {
  while (!s.empty() && _space(s.front())) s.remove_prefix(1);
  return s;
}

bool _blank(std::string_view s) { return _lstrip(s).empty(); }

// A line that Markdown reads as structure: a bullet or numbered item, a quote, a
// heading or a table row.
bool _structural(std::string_view line) {
  std::string_view s = _lstrip(line);
  if (s.empty()) return false;
  char c = s[0];
  if ((c == '-' || c == '*' || c == '+') && s.size() > 1 && _space(s[1])) return true;
  if (c == '>' || c == '#' || c == '|') return true;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > 0 && i + 1 < s.size() && (s[i] == '.' || s[i] == ')') && _space(s[i + 1]);
}

std::string_view _fence_opener(std::string_view line) {
  std::string_view s = _lstrip(line);
  if (s.starts_with("```") || s.starts_with("~~~")) return s.substr(0, 3);
  return {};
}

std::string _enter_rule(std::string_view text) {
  std::vector<std::string> lines = text::split(text, '\n');
  std::vector<bool> fenced(lines.size(), false);
  std::string_view open;  // the open fence's three characters, empty outside a fence
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view fence = _fence_opener(lines[i]);
    if (open.empty()) {
      if (!fence.empty()) {
        open = fence;
        fenced[i] = true;
      }
    } else {
      fenced[i] = true;
      if (fence == open) open = {};
    }
  }
  std::vector<bool> structural(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    structural[i] = _structural(lines[i]);
    if (fenced[i] || structural[i]) continue;
    size_t spaces = 0;
    while (spaces < lines[i].size() && lines[i][spaces] == ' ') ++spaces;
    if (spaces == 0) continue;
    std::string marked;
    for (size_t k = 0; k < spaces; ++k) marked += LEADING_SPACE_MARK;
    lines[i] = marked + lines[i].substr(spaces);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 == lines.size()) break;
    const std::string& line = lines[i];
    bool single = line.ends_with("  ") || line.ends_with("\\") || _blank(lines[i + 1]) || fenced[i] ||
                  fenced[i + 1] || structural[i] || structural[i + 1];
    out += single ? "\n" : "\n\n";
  }
  return out;
}

void _collect(const MD_CHAR* text, MD_SIZE size, void* out) {
  static_cast<std::string*>(out)->append(text, size);
}

// After a <br> tag: drop one line feed. After an opening <br> or <p> tag: spaces
// become no-break spaces. Nothing inside <pre> is touched.
std::string _normalise(const std::string& h) {
  std::string out;
  out.reserve(h.size());
  size_t i = 0;
  while (i < h.size()) {
    if (h[i] != '<') {
      out += h[i++];
      continue;
    }
    if (h.compare(i, 4, "<pre") == 0 && (i + 4 >= h.size() || h[i + 4] == '>' || _space(h[i + 4]))) {
      size_t end = h.find("</pre>", i);
      end = end == std::string::npos ? h.size() : end + 6;
      out.append(h, i, end - i);
      i = end;
      continue;
    }
    bool br = h.compare(i, 3, "<br") == 0 && i + 3 < h.size() &&
              (h[i + 3] == '>' || h[i + 3] == '/' || _space(h[i + 3]));
    bool p = h.compare(i, 2, "<p") == 0 && i + 2 < h.size() && (h[i + 2] == '>' || _space(h[i + 2]));
    size_t gt = h.find('>', i);
    if ((!br && !p) || gt == std::string::npos) {
      out += h[i++];
      continue;
    }
    out.append(h, i, gt + 1 - i);
    i = gt + 1;
    if (br && i < h.size() && h[i] == '\n') ++i;
    while (i < h.size() && h[i] == ' ') {
      out += NO_BREAK_SPACE;
      ++i;
    }
  }
  return out;
}

std::string _replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t k = s.find(from); k != std::string::npos; k = s.find(from, k + to.size())) {
    s.replace(k, from.size(), to);
  }
  return s;
}

}  // namespace

std::string markdown_body_html(std::string_view text) {
  if (text.empty()) return std::string();
  // CRLF and lone CR count as line feeds, as they do for Markdown itself.
  std::string source = _replace_all(_replace_all(text::to_valid_utf8(text), "\r\n", "\n"), "\r", "\n");
  std::string prepared = _enter_rule(source);
  std::string rendered;
  rendered.reserve(prepared.size() * 5 / 4 + 64);
  md_html(prepared.data(), static_cast<MD_SIZE>(prepared.size()), _collect, &rendered, MD_FLAG_TABLES,
          MD_HTML_FLAG_XHTML);
  return _normalise(_replace_all(std::move(rendered), LEADING_SPACE_MARK, NO_BREAK_SPACE));
}

std::string markdown_to_email_html(std::string_view text) { return wrap_email_body_html(markdown_body_html(text)); }

std::string markdown_to_plain_text(std::string_view text) { return html_to_plain_text(markdown_body_html(text)); }

}  // namespace velmo::html
