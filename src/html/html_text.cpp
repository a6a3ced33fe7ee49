// HTML text runs for prompts. A real HTML5 parse costs time and memory that
// grow with the square of the nesting depth, and a hostile message can nest
// thousands of tags in a few kilobytes. The tree does not matter here, only the
// runs of text between tags: a linear scan replaces every tag by a <br>, drops
// comments and the contents of raw-text elements, and the flat result (depth
// one) is parsed with gumbo only to decode character references exactly.
#include "html/html_text.hpp"

#include <gumbo.h>

#include <memory>
#include <vector>

#include "util/text.hpp"

namespace velmo::html {
namespace {

bool _alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lower-case tag name at `p` (just after "<" or "</").
std::string _tag_name(std::string_view html, size_t p) {
  std::string name;
  while (p < html.size() && (_alpha(html[p]) || (html[p] >= '0' && html[p] <= '9') || html[p] == '-')) {
    name.push_back(static_cast<char>(html[p] | 0x20));
    ++p;
  }
  return name;
}

// The end of a tag starting at `p` ("<"), honouring quoted attribute values.
size_t _tag_end(std::string_view html, size_t p) {
  char quote = 0;
  for (size_t i = p + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// Where "</name" starts at or after `from` (ASCII case-insensitive), or npos.
size_t _find_end_tag(std::string_view html, size_t from, const std::string& name) {
  for (size_t p = html.find("</", from); p != std::string_view::npos; p = html.find("</", p + 2)) {
    if (p + 2 + name.size() > html.size()) break;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = static_cast<char>(html[p + 2 + k] | 0x20) == name[k];
    if (same) return p;
  }
  return std::string_view::npos;
}

// Text runs separated by <br>, with everything that is not text removed.
std::string _flatten(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c != '<' || i + 1 >= html.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char n = html[i + 1];
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      out += "<br>";
    } else if (n == '!' || n == '?' || (n == '/' && i + 2 < html.size() && !_alpha(html[i + 2]))) {
      size_t end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end + 1;
      out += "<br>";
    } else if (_alpha(n) || n == '/') {
      bool closing = n == '/';
      std::string name = _tag_name(html, i + (closing ? 2 : 1));
      i = _tag_end(html, i);
      out += "<br>";
      if (!closing && (name == "script" || name == "style" || name == "template" || name == "title" ||
                       name == "textarea" || name == "noscript" || name == "xmp" || name == "iframe")) {
        // Raw text up to the matching end tag is not visible text.
        size_t end = _find_end_tag(html, i, name);
        i = end == std::string_view::npos ? html.size() : _tag_end(html, end);
      }
    } else {
      out.push_back(c);  // a "<" that opens no tag is text
      ++i;
    }
  }
  return out;
}

// Unicode white space as trimmed from text runs, besides ASCII: no-break and
// ideographic spaces are common in mail.
std::string_view _trim_unicode(std::string_view s) {
  static constexpr std::string_view SPACES[] = {"\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xE2\x80\x82",
                                                "\xE2\x80\x83", "\xE2\x80\x89", "\xEF\xBB\xBF"};
  for (bool changed = true; changed;) {
    changed = false;
    s = text::trim(s);
    for (auto sp : SPACES) {
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

std::string html_text_pieces(std::string_view html) {
  if (html.size() > MAX_PROMPT_HTML_BYTES) html = html.substr(0, MAX_PROMPT_HTML_BYTES);
  std::string flat = text::to_valid_utf8(_flatten(html));
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, flat.data(), flat.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::vector<std::string> pieces;
  // The flat document is html > head, body > (text | br)*; walk it iteratively.
  std::vector<const GumboNode*> stack = {doc->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
      std::string_view piece = _trim_unicode(node->v.text.text);
      if (!piece.empty()) pieces.emplace_back(piece);
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& children =
          node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
      for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
  }
  return text::join(pieces, "\n");
}

}  // namespace velmo::html
