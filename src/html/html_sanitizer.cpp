// The allow-list: 39 elements, the attributes every allowed element may carry
// and those of a few elements in particular.
#include "html/html_sanitizer.hpp"

#include <array>

#include "html/html_prescan.hpp"
#include "html/html_serializer.hpp"

namespace velmo::html {
namespace {

// Runs one policy over two parses to turn mail HTML into a cleaned tree. sanitize_html prescans
// the input, builds a first tree under the policy, serializes it and parses that markup again
// under the same policy. The policy judges the element name first, then filters its attributes,
// and href and src values must also pass url_allowed. Names are compared exactly, so the lists
// rely on the parser handing over lower-case names.
constexpr std::array<std::string_view, 39> ALLOWED_TAGS = {
    "a",   "b",   "i",   "p",    "s",    "u",    "br",    "em",    "h1",     "h2",
    "h3",  "h4",  "h5",  "h6",   "hr",   "li",   "ol",    "td",    "th",     "tr",
    "ul",  "col", "div", "img",  "pre",  "sub",  "sup",   "code",  "font",   "mark",
    "span", "small", "table", "tbody", "thead", "center", "strong", "colgroup", "blockquote"};

constexpr std::array<std::string_view, 7> GLOBAL_ATTRIBUTES = {"dir",   "align",  "class",  "style",
                                                               "width", "height", "bgcolor"};

constexpr std::string_view LINK_REL = "noopener noreferrer";

bool _in(std::string_view v, const auto& list) {
  for (std::string_view x : list) {
    if (x == v) return true;
  }
  return false;
}

// The global names pass first, so the element lines only add to them: width on img passes here,
// while src on td falls through to false.
bool _attribute_allowed(std::string_view element, std::string_view attr) {
  if (_in(attr, GLOBAL_ATTRIBUTES)) return true;
  if (element == "a") return attr == "href" || attr == "title" || attr == "target";
  if (element == "img") return attr == "alt" || attr == "src" || attr == "border";
  if (element == "td" || element == "th") return attr == "colspan" || attr == "rowspan";
  if (element == "font") return attr == "face" || attr == "size" || attr == "color";
  return false;
}

bool _scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

ElementPolicy _policy(const SanitizePolicy& policy) {
  // Copied out so that the returned function holds no reference to the caller's policy object.
  bool data = policy.allow_data_urls;
  return [data](std::string_view name, bool html_namespace, const auto& attrs, Node& out) {
    // Tested before the namespace, so these two lose their content even as foreign elements
    // instead of being unwrapped into visible text.
    if (name == "script" || name == "style") return Disposition::drop;
    if (!html_namespace || !_in(name, ALLOWED_TAGS)) return Disposition::unwrap;
    for (const auto& [k, v] : attrs) {
      if (!_attribute_allowed(name, k)) continue;
      if ((k == "href" || k == "src") && !url_allowed(v, data)) continue;
      // The value is kept as the parser decoded it; the stripped form that url_allowed builds
      // serves only the decision.
      out.attrs.emplace_back(k, v);
    }
    // rel is not an allowed attribute, so an incoming one is already gone. The second parse
    // likewise drops the one written by the first and sets it anew.
    if (name == "a") out.set_attr("rel", std::string(LINK_REL));
    return Disposition::keep;
  };
}

}  // namespace

bool url_allowed(std::string_view value, bool allow_data) {
  std::string v;
  v.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c <= 0x20 || c == 0x7F) continue;
    // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    v += static_cast<char>(c);
  }
  // Only a colon ahead of any slash, question mark or hash ends a scheme: "a/b:c" stops at the
  // slash and counts as relative, as does an empty value.
  size_t colon = v.find_first_of(":/?#");
  if (colon == std::string::npos || v[colon] != ':' || colon == 0) return true;  // relative
  for (size_t i = 0; i < colon; ++i) {
    if (!_scheme_char(v[i], i == 0)) return false;
  }
  std::string scheme;
  // Setting bit 0x20 lowers letters and leaves digits, '+', '-' and '.' unchanged, since they
  // already carry it. "JAVA\tSCRIPT:x" arrives here as "javascript" and is refused.
  for (size_t i = 0; i < colon; ++i) scheme += static_cast<char>(v[i] | 0x20);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "cid" ||
         (allow_data && scheme == "data");
}

Sanitized sanitize_html(std::string_view raw, const SanitizePolicy& policy) {
  Prescanned pre = prescan_html(raw);
  ElementPolicy p = _policy(policy);
  auto first = parse_prescanned(pre.html, p);
  // Our own serializer's output needs no prescan: it is well nested, no deeper
  // than the first tree, and holds no comments or raw text.
  auto second = parse_prescanned(serialize_children(*first), p);
  // The styles come from the prescan, not from either tree.
  return {std::move(second), std::move(pre.styles)};
}

}  // namespace velmo::html
