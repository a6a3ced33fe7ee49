// An independent check of sanitizer output for the tests: parsed again, it must
// hold only allowed elements and attributes, no script URL, and read back to the
// same markup (so a browser builds the tree the sanitizer meant).
#pragma once
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "html/html_dom.hpp"
#include "html/html_serializer.hpp"

namespace velmo::test {

// Built once, on the first call. Names are lower case and matched exactly, so the tree must hold
// lower-case names. `style` is absent, so `expect_clean` has to cut the leading block off before
// it walks the tree.
inline const std::set<std::string>& allowed_elements() {
  static const std::set<std::string> tags = {
      "a",    "b",     "i",     "p",     "s",     "u",      "br",     "em",       "h1",        "h2",
      "h3",   "h4",    "h5",    "h6",    "hr",    "li",     "ol",     "td",       "th",        "tr",
      "ul",   "col",   "div",   "img",   "pre",   "sub",    "sup",    "code",     "font",      "mark",
      "span", "small", "table", "tbody", "thead", "center", "strong", "colgroup", "blockquote"};
  return tags;
}

// The shared set is tried first, then the element's own list. `title` passes on `a` but fails on
// `img`, and an element with no list of its own gets the shared set only.
inline bool allowed_attribute(const std::string& element, const std::string& attr) {
  static const std::set<std::string> global = {"dir", "align", "class", "style", "width", "height", "bgcolor"};
  if (global.count(attr)) return true;
  if (element == "a") return attr == "href" || attr == "title" || attr == "target" || attr == "rel";
  if (element == "img") return attr == "alt" || attr == "src" || attr == "border";
  if (element == "td" || element == "th") return attr == "colspan" || attr == "rowspan";
  if (element == "font") return attr == "face" || attr == "size" || attr == "color";
  return false;
}

inline bool script_url(const std::string& v) {
  std::string s;
  for (char c : v) {
    // Spaces and control bytes are dropped before the compare, so "java\tscript:x" becomes
    // "javascript:x" and is caught. Without the unsigned cast, UTF-8 bytes could be negative where
    // char is signed, and would be dropped too.
    if (static_cast<unsigned char>(c) > 0x20) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s.rfind("javascript:", 0) == 0 || s.rfind("vbscript:", 0) == 0;
}

inline void _expect_clean_node(const html::Node& n, const std::string& where) {
  for (const auto& c : n.children) {
    if (c->kind != html::Node::Kind::element) continue;
    EXPECT_TRUE(allowed_elements().count(c->name)) << "element <" << c->name << "> in " << where;
    for (const auto& [k, v] : c->attrs) {
      EXPECT_TRUE(allowed_attribute(c->name, k)) << "attribute " << k << " on <" << c->name << "> in " << where;
      if (k == "href" || k == "src") EXPECT_FALSE(script_url(v)) << v << " in " << where;
    }
    _expect_clean_node(*c, where);
  }
}

// `html` as the sanitizer returned it (a leading <style> block allowed).
inline void expect_clean(const std::string& html) {
  std::string body = html;
  if (body.rfind("<style>", 0) == 0) {
    // For "<style>a{}</style><p>" `end` is 10, the CSS is the 3 characters from 7, and the body
    // goes on at 18.
    size_t end = body.find("</style>");
    ASSERT_NE(end, std::string::npos) << html;
    std::string css = body.substr(7, end - 7);
    // The search above stops at the first "</style>", so this catches other closers, such as
    // "</STYLE>" or "</p>", left in the CSS.
    EXPECT_EQ(css.find("</"), std::string::npos) << html;
    body = body.substr(end + 8);
  }
  EXPECT_EQ(body.find("<style"), std::string::npos) << html;
  auto tree = html::parse_fragment(body);
  _expect_clean_node(*tree, html);
  EXPECT_EQ(html::serialize_children(*tree), body) << "does not read back the same";
}

}  // namespace velmo::test
