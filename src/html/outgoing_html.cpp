// Mail on its way out: the editor's HTML cleaned with the allow-list (data:
// images kept), given the house look as inline styles (receiving clients drop
// style sheets), and wrapped in the styled body <div>.
#include "html/html_dom.hpp"
#include "html/html_sanitizer.hpp"
#include "html/html_serializer.hpp"
#include "html/mail_html.hpp"
#include "html/style_declarations.hpp"
#include "util/text.hpp"

namespace velmo::html {
namespace {

using html::Node;

#define MONOSPACE "'Courier New',Consolas,monospace"

struct Decoration {
  std::string_view element;
  std::string_view declarations;
};

constexpr std::string_view P_DECLARATIONS = "margin:0 0 1em";
constexpr std::string_view P_IN_LI_DECLARATIONS = "margin:0";
constexpr std::string_view CODE_IN_PRE_DECLARATIONS = "background:none;padding:0;font-family:" MONOSPACE;
constexpr std::string_view CODE_DECLARATIONS =
    "background:#f3f4f6;border-radius:4px;padding:1px 4px;font-size:0.92em;font-family:" MONOSPACE;

// Elements other than p and code, which depend on their ancestors.
constexpr Decoration DECORATIONS[] = {
    {"h1", "font-size:1.5em;font-weight:600;margin:0.6em 0 0.3em"},
    {"h2", "font-size:1.3em;font-weight:600;margin:0.6em 0 0.3em"},
    {"h3", "font-size:1.15em;font-weight:600;margin:0.6em 0 0.3em"},
    {"blockquote", "border-left:3px solid #e5e7eb;padding-left:12px;margin:0.5em 0;color:#6b7280"},
    {"pre",
     "background:#f8fafc;border:1px solid #e5e7eb;border-radius:8px;padding:10px 12px;font-size:13px;"
     "font-family:" MONOSPACE},
    {"table", "border-collapse:collapse"},
    {"td", "border:1px solid #d1d5db;padding:4px 10px"},
    {"th", "border:1px solid #d1d5db;padding:4px 10px;background:#f9fafb;font-weight:600"},
    {"hr", "border:none;border-top:1px solid #e5e7eb"},
    {"img", "max-width:100%"},
};

#undef MONOSPACE

constexpr std::string_view BODY_STYLE =
    "font-family:-apple-system,'Segoe UI','Microsoft YaHei',sans-serif;font-size:14px;line-height:1.65;"
    "color:#1f2937;white-space:normal";

void _decorate(Node& n, std::string_view declarations) {
  const std::string* style = n.attr("style");
  n.set_attr("style", html::append_declaration(style ? *style : std::string(), declarations));
}

bool _only_space(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f') continue;
    if (t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// A paragraph that shows nothing but white space and line breaks: what the
// editor writes for an empty line.
bool _blank(const Node& n) {
  for (const auto& c : n.children) {
    if (c->kind == Node::Kind::text) {
      if (!_only_space(c->text)) return false;
    } else if (c->name != "br" && (c->name == "img" || c->name == "hr" || !_blank(*c))) {
      return false;
    }
  }
  return true;
}

bool _blank_paragraph(const Node& n) { return n.is("p") && _blank(n); }

bool _block(std::string_view n) {
  return n == "p" || n == "div" || n == "ul" || n == "ol" || n == "blockquote" || n == "pre" || n == "table" ||
         (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
}

// Empty lines of the editor. Every paragraph is already followed by a gap of
// one line (its bottom margin), so the empty paragraph a user types after one
// with a second Enter is that gap: it is dropped, or the recipient sees twice
// the space the editor showed. Further empty paragraphs stay as lines of
// their own (a line break, no margin); those at the start and the end of the
// body go.
void _settle_blank_paragraphs(Node& parent, bool body) {
  std::vector<std::unique_ptr<Node>> kept;
  kept.reserve(parent.children.size());
  bool after_block = false;  // the last thing kept is a block with content
  bool seen_content = false;
  for (auto& c : parent.children) {
    if (c->kind == Node::Kind::text) {
      if (!_only_space(c->text)) {
        after_block = false;
        seen_content = true;
      }
      kept.push_back(std::move(c));
      continue;
    }
    if (_blank_paragraph(*c)) {
      const bool leading = body && !seen_content;
      if (after_block || leading) {
        after_block = false;
        continue;
      }
      c->children.clear();
      c->append_element("br");
      kept.push_back(std::move(c));
      continue;
    }
    _settle_blank_paragraphs(*c, false);
    after_block = _block(c->name) && !_blank(*c);
    seen_content = true;
    kept.push_back(std::move(c));
  }
  if (body) {
    while (!kept.empty() && (_blank_paragraph(*kept.back()) ||
                             (kept.back()->kind == Node::Kind::text && _only_space(kept.back()->text)))) {
      kept.pop_back();
    }
  }
  parent.children = std::move(kept);
}

}  // namespace

std::string sanitize_outgoing_html(std::string_view editor_html) {
  if (editor_html.empty()) return std::string();
  auto cleaned = html::sanitize_html(editor_html, {.allow_data_urls = true});
  return html::serialize_children(*cleaned.root);
}

std::string decorate_outgoing_html(std::string_view cleaned_html) {
  if (cleaned_html.empty()) return std::string();
  auto root = html::parse_fragment(cleaned_html);
  _settle_blank_paragraphs(*root, true);
  // Each element has one row, so one pass in document order applies them all.
  html::for_each_element(*root, [](Node& n) {
    if (n.name == "p") {
      // An empty line left standing is one line high, without a margin.
      _decorate(n, n.has_ancestor("li") || _blank(n) ? P_IN_LI_DECLARATIONS : P_DECLARATIONS);
    } else if (n.name == "code") {
      _decorate(n, n.has_ancestor("pre") ? CODE_IN_PRE_DECLARATIONS : CODE_DECLARATIONS);
    } else {
      for (const auto& d : DECORATIONS) {
        if (n.name == d.element) _decorate(n, d.declarations);
      }
    }
  });
  return html::serialize_children(*root);
}

std::string wrap_email_body_html(std::string_view inner_html) {
  std::string out = "<div style=\"";
  out += BODY_STYLE;
  out += "\">";
  out += text::to_valid_utf8(inner_html);
  out += "</div>";
  return out;
}

}  // namespace velmo::html
