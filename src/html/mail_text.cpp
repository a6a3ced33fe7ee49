// The plain-text alternative of outgoing mail, written as people write plain
// mail: paragraphs, headings, lists, tables and quotes separated by one blank
// line; lines inside a paragraph kept where the writer broke them; list items
// marked "- " or "1. "; quoted text prefixed "> " (">" on its blank lines);
// a link followed by its address when the text does not already show it.
// White space between words collapses as a browser would show it, except in
// <pre>, whose lines stay as written.
#include <algorithm>

#include "html/html_dom.hpp"
#include "html/mail_html.hpp"
#include "util/text.hpp"

namespace velmo::html {
namespace {

using html::Node;

enum Gap { none = 0, line = 1, paragraph = 2 };

bool _heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Space that separates blocks; a block of the first kind stands apart as a
// paragraph, one of the second starts a new line.
Gap _gap(std::string_view n) {
  if (n == "p" || n == "ul" || n == "ol" || n == "blockquote" || n == "pre" || n == "table" || n == "hr" ||
      _heading(n)) {
    return Gap::paragraph;
  }
  if (n == "div" || n == "li" || n == "tr" || n == "center") return Gap::line;
  return Gap::none;
}

bool _ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// What prefixes the lines inside a quote or a list item: `first` on the line
// the item starts, `rest` on the lines after it.
struct Margin {
  std::string first, rest;
  bool started = false;
  bool quote = false;
};

class TextWriter {
 public:
  std::string finish() {
    std::string out = std::move(out_);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const size_t first = out.find_first_not_of('\n');
    return first == std::string::npos ? std::string() : out.substr(first);
  }

  void want(Gap gap) {
    if (!out_.empty()) want_ = std::max(want_, static_cast<int>(gap));
  }

  // Text as a browser flows it: white space runs become one space, none at
  // the start of a line.
  void flow(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (_ascii_space(t[i])) {
        space_ = true;
        continue;
      }
      size_t j = i;
      while (j < t.size() && !_ascii_space(t[j])) ++j;
      word(t.substr(i, j - i));
      i = j - 1;
    }
  }

  // Text whose line ends and spaces are meant (<pre>).
  void verbatim(std::string_view t) {
    size_t start = 0;
    for (;;) {
      const size_t end = t.find('\n', start);
      const std::string_view piece = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!piece.empty()) {
        _settle();
        out_.append(_plain_spaces(piece));
        trailing_ = 0;
        line_has_text_ = true;
      }
      if (end == std::string_view::npos) return;
      line_break();
      start = end + 1;
    }
  }

  void line_break() {
    _flush_gaps();
    _newline(depth());
    space_ = false;
  }

  void enter(Margin m) { margins_.push_back(std::move(m)); }
  void leave() { margins_.pop_back(); }
  size_t depth() const { return margins_.size(); }

 private:
  void word(std::string_view w) {
    _settle();
    if (space_ && line_has_text_) out_ += ' ';
    space_ = false;
    out_.append(_plain_spaces(w));
    trailing_ = 0;
    line_has_text_ = true;
  }

  // Puts down the line ends the blocks before asked for, then the margins
  // of a new line.
  void _settle() {
    _flush_gaps();
    if (at_line_start_) {
      for (auto& m : margins_) {
        out_ += m.started ? m.rest : m.first;
        m.started = true;
      }
      at_line_start_ = false;
      space_ = false;
    }
    last_depth_ = depth();
  }

  void _flush_gaps() {
    if (want_ > trailing_) {
      // A blank line between two blocks carries the margins both share.
      const size_t shared = std::min(depth(), last_depth_);
      for (int i = trailing_; i < want_; ++i) _newline(shared);
    }
    want_ = 0;
  }

  // Ends the current line. A line left empty (a blank line) gets the margins
  // of the first `depth` levels, without their trailing spaces.
  void _newline(size_t blank_depth) {
    if (at_line_start_) {
      std::string margin;
      for (size_t i = 0; i < blank_depth && i < margins_.size(); ++i) {
        margin += margins_[i].quote ? margins_[i].rest : std::string();
      }
      while (!margin.empty() && margin.back() == ' ') margin.pop_back();
      out_ += margin;
    }
    out_ += '\n';
    ++trailing_;
    at_line_start_ = true;
    line_has_text_ = false;
  }

  static std::string _plain_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
        out += ' ';
        ++i;
      } else if (s[i] != '\r') {
        out += s[i];
      }
    }
    return out;
  }

  std::string out_;
  std::vector<Margin> margins_;
  int want_ = 0;       // line ends the next text must follow
  int trailing_ = 0;   // line ends at the end of out_
  bool at_line_start_ = true;
  bool line_has_text_ = false;
  bool space_ = false;
  size_t last_depth_ = 0;
};

std::string _text_of(const Node& n) {
  std::string out;
  for (const auto& c : n.children) out += c->kind == Node::Kind::text ? c->text : _text_of(*c);
  return out;
}

void _emit(const Node& n, bool in_pre, TextWriter& w) {
  int item = 0;
  for (const auto& c : n.children) {
    if (c->kind == Node::Kind::text) {
      if (in_pre) w.verbatim(c->text);
      else w.flow(c->text);
      continue;
    }
    const std::string& name = c->name;
    if (name == "style" || name == "script" || name == "head" || name == "title") continue;
    if (name == "br") {
      w.line_break();
      continue;
    }
    if (name == "hr") {
      w.want(Gap::paragraph);
      w.flow("----");
      w.want(Gap::paragraph);
      continue;
    }
    const Gap gap = _gap(name);
    // Paragraphs and lists inside a list item are lines of the item, not
    // paragraphs of their own.
    const Gap g = gap == Gap::paragraph && (name == "p" || name == "ul" || name == "ol") && c->has_ancestor("li")
                      ? Gap::line
                      : gap;
    w.want(g);
    bool margin = false;
    if (name == "blockquote") {
      w.enter({"> ", "> ", false, true});
      margin = true;
    } else if (name == "li") {
      const std::string mark = n.is("ol") ? std::to_string(++item) + ". " : "- ";
      w.enter({mark, std::string(mark.size(), ' '), false, false});
      margin = true;
    }
    if (name == "td" || name == "th") w.flow(" ");
    _emit(*c, in_pre || name == "pre", w);
    if (name == "a") {
      const std::string* href = c->attr("href");
      if (href) {
        std::string target(text::trim(*href));
        const std::string shown(text::trim(_text_of(*c)));
        const std::string scheme = text::lower_ascii(target.substr(0, 8));
        const bool web = scheme.starts_with("http://") || scheme.starts_with("https://");
        if (web && !shown.empty() && shown != target) w.flow(" <" + target + ">");
      }
    }
    if (margin) w.leave();
    w.want(g);
  }
}

}  // namespace

std::string html_to_mail_text(std::string_view html) {
  if (html.empty()) return std::string();
  auto root = html::parse_fragment(html);
  TextWriter w;
  _emit(*root, false, w);
  return w.finish();
}

}  // namespace velmo::html
