// Received mail for display: the allow-list sanitizer, then the incoming rules
// for style blocks, images and links.
#include <algorithm>
#include <charconv>

#include "html/css_scrub.hpp"
#include "html/html_sanitizer.hpp"
#include "html/html_serializer.hpp"
#include "html/inline_image.hpp"
#include "html/mail_html.hpp"
#include "html/style_declarations.hpp"
#include "util/text.hpp"

namespace velmo::html {
namespace {

using html::Node;

constexpr std::string_view BLOCKED_IMAGE_TEXT = "[外部图片已拦截]";
constexpr std::string_view BLOCKED_IMAGE_STYLE =
    "display:inline-block;padding:2px 8px;border:1px dashed #c4b5fd;border-radius:6px;color:#6d28d9;"
    "font-size:12px;background:#f5f3ff";

char _lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool _istarts(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool _digit(char c) { return c >= '0' && c <= '9'; }
bool _space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A width or height attribute that starts (after white space) with digits whose
// value is at most 2.
bool _tiny_attribute(const std::string* v) {
  if (!v) return false;
  size_t i = 0;
  while (i < v->size() && _space((*v)[i])) ++i;
  size_t start = i;
  while (i < v->size() && (*v)[i] == '0') ++i;
  size_t significant = i;
  while (i < v->size() && _digit((*v)[i])) ++i;
  if (i == start) return false;
  return i - significant == 0 || (i - significant == 1 && (*v)[significant] <= '2');
}

// A width or height declaration (at the start, or after ';' or white space, so
// max-width does not count) of at most 2px, integer or decimal.
bool _tiny_style(const std::string* v) {
  if (!v) return false;
  const std::string& s = *v;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && s[i - 1] != ';' && !_space(s[i - 1])) continue;
    size_t k = i;
    if (_istarts(std::string_view(s).substr(k), "width")) {
      k += 5;
    } else if (_istarts(std::string_view(s).substr(k), "height")) {
      k += 6;
    } else {
      continue;
    }
    while (k < s.size() && _space(s[k])) ++k;
    if (k >= s.size() || s[k] != ':') continue;
    ++k;
    while (k < s.size() && _space(s[k])) ++k;
    size_t num = k;
    while (k < s.size() && _digit(s[k])) ++k;
    if (k == num) continue;
    if (k + 1 < s.size() && s[k] == '.' && _digit(s[k + 1])) {
      ++k;
      while (k < s.size() && _digit(s[k])) ++k;
    }
    if (!_istarts(std::string_view(s).substr(k), "px")) continue;
    double value = 0;
    auto [p, ec] = std::from_chars(s.data() + num, s.data() + k, value);
    if (ec == std::errc() && value <= 2) return true;
  }
  return false;
}

bool _tiny(const Node& img) {
  return _tiny_attribute(img.attr("width")) || _tiny_attribute(img.attr("height")) || _tiny_style(img.attr("style"));
}

std::unique_ptr<Node> _blocked_placeholder() {
  auto span = html::make_element("span");
  span->set_attr("style", std::string(BLOCKED_IMAGE_STYLE));
  span->append_text(BLOCKED_IMAGE_TEXT);
  return span;
}

bool _blank(std::string_view s) { return text::trim(s).empty(); }

// Whether an image source loads from another host. Read as a browser's URL
// parser reads it (WHATWG URL standard, "basic URL parser"): tabs
// and line breaks anywhere are ignored, controls and spaces at the ends too, and
// a backslash counts as a slash; so "HTTP:/x", "ht\ttp://x", "https:\\x" and the
// network-path form "//x" are remote as much as "https://x".
bool _remote_source(std::string_view src) {
  std::string s;
  for (char c : src) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::string_view v = s;
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (v.size() >= 2 && slash(v[0]) && slash(v[1])) return true;
  return _istarts(v, "http:") || _istarts(v, "https:");
}

// target="_blank", placed before the rel the sanitizer puts last, so that the
// output cleaned once more keeps its attribute order.
void _open_in_new_window(Node& a) {
  if (a.attr("target")) {
    a.set_attr("target", "_blank");
    return;
  }
  auto rel = std::find_if(a.attrs.begin(), a.attrs.end(), [](const auto& kv) { return kv.first == "rel"; });
  a.attrs.insert(rel, {"target", "_blank"});
}

// Rewrites every <img> for display; returns the number of remote images blocked.
int _process_images(Node& root, bool allow_remote, const CidMap& cid_map) {
  int blocked = 0;
  html::edit_children(root, [&](Node& img) -> html::ChildEdit {
    if (!img.is("img")) return std::nullopt;
    const std::string* src_attr = img.attr("src");
    std::string src(text::trim(src_attr ? std::string_view(*src_attr) : std::string_view()));
    if (_remote_source(src)) {
      if (!allow_remote) {
        ++blocked;
        return _blocked_placeholder();
      }
      if (_tiny(img)) {
        const std::string* style = img.attr("style");
        img.set_attr("style", html::append_declaration(style ? *style : std::string(), "display:none"));
      } else if (!img.attr("alt")) {
        // A browser that refuses to load it then shows no broken-image icon.
        img.set_attr("alt", "");
      }
    } else if (_istarts(src, "cid:") && src.size() > 4 && !cid_map.empty()) {
      auto it = cid_map.find(text::trim(std::string_view(src).substr(4)));
      std::optional<std::string> data;
      if (it != cid_map.end()) data = html::inline_image_data_url(it->second.first, it->second.second);
      if (!data) return std::unique_ptr<Node>();
      img.set_attr("src", std::move(*data));
    } else if (src.empty()) {
      return std::unique_ptr<Node>();
    }
    return std::nullopt;
  });
  return blocked;
}

}  // namespace

std::pair<std::string, int> sanitize_email_html(std::string_view raw, bool allow_remote_images,
                                                const CidMap& cid_map) {
  if (raw.empty()) return {std::string(), 0};
  auto cleaned = html::sanitize_html(raw, {.allow_data_urls = false});
  Node& root = *cleaned.root;

  if (!allow_remote_images) {
    html::for_each_element(root, [](Node& n) {
      if (const std::string* style = n.attr("style")) n.set_attr("style", html::scrub_remote_css(*style));
    });
  }
  int blocked = _process_images(root, allow_remote_images, cid_map);
  for (Node* a : html::elements_named(root, "a")) {
    const std::string* href = a->attr("href");
    std::string_view h = href ? text::trim(*href) : std::string_view();
    if (_istarts(h, "http://") || _istarts(h, "https://") || h.starts_with("//")) _open_in_new_window(*a);
  }

  std::string css;
  for (const std::string& block : cleaned.styles) {
    std::string scrubbed = allow_remote_images ? block : html::scrub_remote_css(block);
    if (_blank(scrubbed)) continue;
    if (!css.empty()) css += '\n';
    css += scrubbed;
  }
  if (!_blank(css)) {
    // No "</" may stay in a raw-text element, or "</style>" in a comment or a
    // string would end it early and let the rest be read as markup.
    std::string safe;
    safe.reserve(css.size() + 16);
    for (size_t i = 0; i < css.size(); ++i) {
      safe += css[i];
      if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/') safe += '\\';
    }
    auto style = html::make_element("style");
    style->append_text(safe);
    root.insert(0, std::move(style));
  }
  return {html::serialize_children(root), blocked};
}

}  // namespace velmo::html
