// The serializer (WHATWG HTML standard, "Serializing HTML fragments"),
// without the namespaces and raw-text cases the trees here never contain.
#include "html/html_serializer.hpp"

#include <array>
#include <string_view>

namespace velmo::html {
namespace {

// Writes a tree as markup through recursive _write calls that append to one shared string. Text
// and attribute values pass through _escape, but element and attribute names go out unchanged, so
// the tree must already hold names that are valid in markup. _void decides which elements end
// after their start tag.
bool _void(std::string_view n) {
  static constexpr std::array<std::string_view, 18> names = {
      "area", "base",  "basefont", "bgsound", "br",    "col",    "embed", "frame", "hr",
      "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
  for (auto v : names) {
    if (v == n) return true;
  }
  return false;
}

// Copies unchanged stretches whole: for "a<b" it appends "a", then "&lt;", sets from to 2, and the
// final append adds "b".
void _escape(std::string& out, std::string_view s, bool attribute) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = attribute ? "&quot;" : nullptr; break;
      default: break;
    }
    if (!rep) continue;
    out.append(s.substr(from, i - from));
    out += rep;
    from = i + 1;
  }
  out.append(s.substr(from));
}

// Recursion is as deep as the tree, which MAX_TREE_DEPTH bounds.
void _write(std::string& out, const Node& n) {
  if (n.kind == Node::Kind::text) {
    _escape(out, n.text, false);
    return;
  }
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    _escape(out, v, true);
    out += '"';
  }
  out += '>';
  if (_void(n.name)) return;
  // A parser decodes no character references inside style, so escaping would alter the CSS.
  if (n.name == "style") {
    for (const auto& c : n.children) {
      if (c->kind == Node::Kind::text) out += c->text;
    }
  } else {
    // A pre whose text is "\nx" is written with two newlines, and reads back as "\nx".
    if ((n.name == "pre" || n.name == "listing" || n.name == "textarea") && !n.children.empty() &&
        n.children.front()->kind == Node::Kind::text && !n.children.front()->text.empty() &&
        n.children.front()->text.front() == '\n') {
      out += '\n';
    }
    for (const auto& c : n.children) _write(out, *c);
  }
  out += "</";
  out += n.name;
  out += '>';
}

}  // namespace

std::string serialize_children(const Node& root) {
  std::string out;
  for (const auto& c : root.children) _write(out, *c);
  return out;
}

}  // namespace velmo::html
