// The tokenizer half of the prescan: the states of the HTML5 tokenizer
// (WHATWG HTML standard, "Tokenization") that decide where tags, comments
// and raw text begin and end, over input already repaired to valid UTF-8 without
// NUL bytes. Tags go to the TagBalancer; text is copied with every stray '<'
// written as "&lt;". Character references are left for the parser to decode.
#include "html/html_prescan.hpp"

#include "html/html_balance.hpp"
#include "util/text.hpp"

namespace velmo::html {
namespace {

bool _alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool _space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char _lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool _istarts(std::string_view s, size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (_lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

// Names we pass on: what a tag or attribute name can sensibly be. Anything else
// (quotes, '<', non-ASCII) could never be on the allow-list and is dropped.
bool _plain_name(std::string_view n, bool tag) {
  if (n.empty() || (tag && !_alpha(n[0]))) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Text whose characters are all literal (CDATA, xmp, plaintext): written so the
// parser reads back the same characters.
void _append_literal(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
}

// Text in which character references are live (data, RCDATA): only '<' changes.
void _append_text(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      out.append(s.substr(from, i - from));
      out += "&lt;";
      from = i + 1;
    }
  }
  out.append(s.substr(from));
}

struct Tag {
  std::string name;
  RawAttributes attrs;
  bool self_closing = false;
};

class Prescanner {
 public:
  explicit Prescanner(std::string input) : s_(std::move(input)), balancer_(result_.html) {
    result_.html.reserve(s_.size() + s_.size() / 8);
  }

  Prescanned run() {
    while (i_ < s_.size()) step();
    result_.degraded = result_.degraded || balancer_.degraded();
    return std::move(result_);
  }

  void mark_degraded() { result_.degraded = true; }

 private:
  void step() {
    size_t lt = s_.find('<', i_);
    if (lt == std::string::npos) lt = s_.size();
    if (lt > i_) _append_text(result_.html, std::string_view(s_).substr(i_, lt - i_));
    i_ = lt;
    if (i_ >= s_.size()) return;
    char c1 = at(i_ + 1);
    if (_alpha(c1)) {
      start_tag();
    } else if (c1 == '/') {
      char c2 = at(i_ + 2);
      if (_alpha(c2)) {
        end_tag();
      } else if (c2 == '>') {
        i_ += 3;  // "</>" is nothing
      } else if (i_ + 2 >= s_.size()) {
        result_.html += "&lt;/";
        i_ = s_.size();
      } else {
        skip_past('>', i_ + 2);  // bogus comment
      }
    } else if (c1 == '!') {
      markup_declaration();
    } else if (c1 == '?') {
      skip_past('>', i_ + 2);
    } else {
      result_.html += "&lt;";
      ++i_;
    }
  }

  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void skip_past(char c, size_t from) {
    size_t k = s_.find(c, from);
    i_ = k == std::string::npos ? s_.size() : k + 1;
  }

  // Reads a tag from i_ (at '<' or "</") up to and including its '>'. Returns
  // false when the input ends inside the tag, which then vanishes.
  bool read_tag(size_t name_start, Tag& tag) {
    size_t k = name_start;
    while (k < s_.size() && !_space(s_[k]) && s_[k] != '/' && s_[k] != '>') {
      tag.name += _lower(s_[k]);
      ++k;
    }
    for (;;) {
      while (k < s_.size() && _space(s_[k])) ++k;
      if (k >= s_.size()) return false;
      if (s_[k] == '>') {
        i_ = k + 1;
        return true;
      }
      if (s_[k] == '/') {
        if (at(k + 1) == '>') {
          tag.self_closing = true;
          i_ = k + 2;
          return true;
        }
        ++k;
        continue;
      }
      // Attribute name: a leading '=' belongs to the name.
      std::string attr_name;
      if (s_[k] == '=') attr_name += s_[k++];
      while (k < s_.size() && !_space(s_[k]) && s_[k] != '/' && s_[k] != '>' && s_[k] != '=') {
        attr_name += _lower(s_[k]);
        ++k;
      }
      while (k < s_.size() && _space(s_[k])) ++k;
      std::string value;
      if (k < s_.size() && s_[k] == '=') {
        ++k;
        while (k < s_.size() && _space(s_[k])) ++k;
        if (k >= s_.size()) return false;
        char q = s_[k];
        if (q == '"' || q == '\'') {
          size_t end = s_.find(q, k + 1);
          if (end == std::string::npos) return false;
          value.assign(s_, k + 1, end - k - 1);
          k = end + 1;
        } else {
          size_t start = k;
          while (k < s_.size() && !_space(s_[k]) && s_[k] != '>') ++k;
          value.assign(s_, start, k - start);
        }
      }
      // The first of equal names counts; beyond MAX_ATTRIBUTES the rest are
      // dropped (the parser checks names pairwise, quadratic in their number).
      bool seen = false;
      for (const auto& a : tag.attrs) seen = seen || a.first == attr_name;
      if (!seen && tag.attrs.size() < MAX_ATTRIBUTES && _plain_name(attr_name, false)) {
        tag.attrs.emplace_back(std::move(attr_name), std::move(value));
      }
    }
  }

  // Content of a raw-text or RCDATA element: up to "</name" followed by white
  // space, '/' or '>'; the end tag itself is consumed. The content runs to the
  // end of the input when there is no end tag.
  std::string_view raw_content(std::string_view name) {
    size_t from = i_;
    size_t k = i_;
    for (;;) {
      k = s_.find("</", k);
      if (k == std::string::npos) {
        i_ = s_.size();
        return std::string_view(s_).substr(from);
      }
      size_t after = k + 2 + name.size();
      if (_istarts(s_, k + 2, name) && (after >= s_.size() || _space(s_[after]) || s_[after] == '/' ||
                                        s_[after] == '>')) {
        std::string_view content = std::string_view(s_).substr(from, k - from);
        Tag ignored;
        i_ = k;
        if (!read_tag(k + 2, ignored)) i_ = s_.size();
        return content;
      }
      k += 2;
    }
  }

  void start_tag() {
    Tag tag;
    if (!read_tag(i_ + 1, tag)) {
      i_ = s_.size();
      return;
    }
    const std::string& n = tag.name;
    if (n == "script") {
      raw_content(n);
    } else if (n == "style") {
      result_.styles.emplace_back(raw_content(n));
    } else if (n == "title" || n == "textarea") {
      _append_text(result_.html, raw_content(n));
    } else if (n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes") {
      _append_literal(result_.html, raw_content(n));
    } else if (n == "plaintext") {
      _append_literal(result_.html, std::string_view(s_).substr(i_));
      i_ = s_.size();
    } else if (n == "svg" || n == "math") {
      if (!tag.self_closing) ++foreign_;
    } else if (n == "html" || n == "head" || n == "body" || n == "frameset" || n == "frame" ||
               n == "noscript" || n == "isindex") {
      // dropped
    } else if (_plain_name(n, true)) {
      balancer_.start_tag(n, tag.attrs, tag.self_closing);
    }
  }

  void end_tag() {
    Tag tag;
    if (!read_tag(i_ + 2, tag)) {
      i_ = s_.size();
      return;
    }
    const std::string& n = tag.name;
    if (n == "svg" || n == "math") {
      if (foreign_ > 0) --foreign_;
    } else if (n == "html" || n == "head" || n == "body" || n == "frameset" || n == "noscript" ||
               n == "script" || n == "style" || n == "title" || n == "textarea" || n == "xmp" ||
               n == "iframe" || n == "noembed" || n == "noframes" || n == "plaintext") {
      // their start tags never reach the parser
    } else if (_plain_name(n, true)) {
      balancer_.end_tag(n);
    }
  }

  void markup_declaration() {
    if (s_.compare(i_, 4, "<!--") == 0) {
      size_t k = i_ + 4;
      if (at(k) == '>') {  // "<!-->"
        i_ = k + 1;
        return;
      }
      if (at(k) == '-' && at(k + 1) == '>') {  // "<!--->"
        i_ = k + 2;
        return;
      }
      for (;;) {
        size_t d = s_.find("--", k);
        if (d == std::string::npos) {
          i_ = s_.size();
          return;
        }
        if (at(d + 2) == '>') {
          i_ = d + 3;
          return;
        }
        if (at(d + 2) == '!' && at(d + 3) == '>') {
          i_ = d + 4;
          return;
        }
        k = d + 1;
      }
    }
    if (foreign_ > 0 && s_.compare(i_, 9, "<![CDATA[") == 0) {
      // Inside <svg> or <math> a CDATA section is text.
      size_t end = s_.find("]]>", i_ + 9);
      size_t stop = end == std::string::npos ? s_.size() : end;
      _append_literal(result_.html, std::string_view(s_).substr(i_ + 9, stop - i_ - 9));
      i_ = end == std::string::npos ? s_.size() : end + 3;
      return;
    }
    skip_past('>', i_ + 2);  // doctype, CDATA in HTML and other bogus comments
  }

  std::string s_;
  size_t i_ = 0;
  Prescanned result_;
  TagBalancer balancer_;
  int foreign_ = 0;  // open <svg>/<math> tags
};

// The input stream's line breaks, as the parser normalises them before
// tokenizing: CR LF and lone CR become LF (also in raw text such as <style>).
std::string _normalise_newlines(std::string s) {
  if (s.find('\r') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
    } else if (i + 1 >= s.size() || s[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

}  // namespace

Prescanned prescan_html(std::string_view raw) {
  bool cut = raw.size() > MAX_HTML_BYTES;
  if (cut) raw = raw.substr(0, MAX_HTML_BYTES);
  Prescanner p(_normalise_newlines(text::to_valid_utf8(raw)));
  if (cut) p.mark_degraded();
  return p.run();
}

}  // namespace velmo::html
