// A CSS reader just detailed enough to find names, strings, comments and the
// extent of url() calls.
#include "html/css_scrub.hpp"

#include <vector>

namespace velmo::html {
namespace {

bool _hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned _hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}
bool _newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool _space(char c) { return c == ' ' || c == '\t' || _newline(c); }
bool _name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool _name_char(char c) { return _name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
char _lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Scrubber {
 public:
  explicit Scrubber(std::string_view css) : s_(css) { out_.reserve(css.size()); }

  std::string run() {
    while (i_ < s_.size()) step();
    return std::move(out_);
  }

 private:
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  bool valid_escape(size_t k) const { return at(k) == '\\' && k + 1 < s_.size() && !_newline(s_[k + 1]); }

  bool starts_name(size_t k) const {
    if (at(k) == '-') return _name_start(at(k + 1)) || at(k + 1) == '-' || valid_escape(k + 1);
    return _name_start(at(k)) || valid_escape(k);
  }

  // Consumes the escape at k (after checking valid_escape); appends what it
  // stands for to `decoded` (code points above ASCII as '?', which no keyword
  // here contains) and returns the position after it.
  size_t escape(size_t k, std::string& decoded) const {
    ++k;
    if (_hex(at(k))) {
      unsigned long cp = 0;
      size_t n = 0;
      while (n < 6 && _hex(at(k))) {
        cp = cp * 16 + _hex_value(at(k));
        ++k;
        ++n;
      }
      if (at(k) == '\r' && at(k + 1) == '\n') {
        k += 2;
      } else if (_space(at(k))) {
        ++k;
      }
      decoded += cp > 0 && cp < 0x80 ? static_cast<char>(cp) : '?';
      return k;
    }
    if (k < s_.size()) decoded += s_[k++];
    return k;
  }

  size_t name(size_t k, std::string& decoded) const {
    while (k < s_.size()) {
      if (_name_char(s_[k])) {
        decoded += _lower(s_[k++]);
      } else if (valid_escape(k)) {
        size_t before = decoded.size();
        k = escape(k, decoded);
        for (size_t j = before; j < decoded.size(); ++j) decoded[j] = _lower(decoded[j]);
      } else {
        break;
      }
    }
    return k;
  }

  // A string starting at k (at its quote); returns the position after it and
  // its value. An unescaped newline ends it (a bad string), as does the end.
  size_t string(size_t k, std::string& value) const {
    char q = s_[k++];
    while (k < s_.size()) {
      char c = s_[k];
      if (c == q) return k + 1;
      if (_newline(c)) return k;
      if (c == '\\') {
        if (k + 1 >= s_.size()) return k + 1;
        if (_newline(s_[k + 1])) {
          k += 2;
          continue;
        }
        k = escape(k, value);
        continue;
      }
      value += c;
      ++k;
    }
    return k;
  }

  size_t comment_end(size_t k) const {
    size_t e = s_.find("*/", k + 2);
    return e == std::string_view::npos ? s_.size() : e + 2;
  }

  // Position after the ')' closing the block opened before k, skipping strings,
  // comments and nested parentheses; the end when there is none.
  size_t close_paren(size_t k) const {
    int depth = 0;
    while (k < s_.size()) {
      char c = s_[k];
      if (c == '/' && at(k + 1) == '*') {
        k = comment_end(k);
      } else if (c == '"' || c == '\'') {
        std::string ignored;
        k = string(k, ignored);
      } else if (c == '\\') {
        k += 2;
      } else if (c == '(') {
        ++depth;
        ++k;
      } else if (c == ')') {
        if (depth == 0) return k + 1;
        --depth;
        ++k;
      } else {
        ++k;
      }
    }
    return s_.size();
  }

  static bool is_data(std::string_view target) {
    size_t a = 0, b = target.size();
    while (a < b && _space(target[a])) ++a;
    while (b > a && _space(target[b - 1])) --b;
    target = target.substr(a, b - a);
    if (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    if (target.size() < 5) return false;
    std::string head;
    for (size_t j = 0; j < 5; ++j) head += _lower(target[j]);
    return head == "data:";
  }

  // url( at i_ with `open` the position after '(': replaced by `none` unless
  // the target is a data: URL.
  void url(size_t open) {
    size_t k = open;
    while (_space(at(k))) ++k;
    std::string target;
    size_t end;
    if (at(k) == '"' || at(k) == '\'') {
      k = string(k, target);
      end = close_paren(k);
    } else {
      while (k < s_.size() && s_[k] != ')') {
        if (valid_escape(k)) {
          k = escape(k, target);
        } else {
          target += s_[k++];
        }
      }
      end = k < s_.size() ? k + 1 : k;
    }
    if (is_data(target)) {
      out_.append(s_.substr(i_, end - i_));
    } else {
      out_ += "none";
    }
    i_ = end;
  }

  // @import: gone up to and including the next ';' outside strings and comments.
  void drop_import() {
    size_t k = i_;
    while (k < s_.size() && s_[k] != ';') {
      if (s_[k] == '/' && at(k + 1) == '*') {
        k = comment_end(k);
      } else if (s_[k] == '"' || s_[k] == '\'') {
        std::string ignored;
        k = string(k, ignored);
      } else if (s_[k] == '\\') {
        k += 2;
      } else {
        ++k;
      }
    }
    i_ = k < s_.size() ? k + 1 : s_.size();
    // What stood on either side must not join into a new name: "u@import x;rl("
    // would otherwise become url(, and "@@import x;import 'y'" an @import.
    auto loose = [](char c) { return !_space(c) && c != ';' && c != '{' && c != '}'; };
    if (!out_.empty() && i_ < s_.size() && loose(out_.back()) && loose(s_[i_])) out_ += ' ';
  }

  bool in_image_set() const {
    return !functions_.empty() && (functions_.back() == "image-set" || functions_.back() == "-webkit-image-set");
  }

  void step() {
    char c = s_[i_];
    if (c == '/' && at(i_ + 1) == '*') {
      // A comment's text goes: what it hid must not come back to life when the
      // block is later written into <style> with "</" turned into "<\/", which
      // ends the comment's opening ("</*url(x)" would become a live url(x)).
      // An empty comment keeps it a token separator, so nothing joins across it.
      out_ += "/**/";
      i_ = comment_end(i_);
    } else if (c == '"' || c == '\'') {
      std::string value;
      size_t e = string(i_, value);
      if (in_image_set() && !is_data(value)) {
        out_ += "none";
      } else {
        out_.append(s_.substr(i_, e - i_));
      }
      i_ = e;
    } else if (c == '@' && starts_name(i_ + 1)) {
      std::string keyword;
      size_t e = name(i_ + 1, keyword);
      if (keyword == "import") {
        drop_import();
      } else {
        out_.append(s_.substr(i_, e - i_));
        i_ = e;
      }
    } else if (starts_name(i_)) {
      std::string fn;
      size_t e = name(i_, fn);
      if (at(e) == '(') {
        if (fn == "url") {
          url(e + 1);
          return;
        }
        functions_.push_back(fn);
        ++e;
      }
      out_.append(s_.substr(i_, e - i_));
      i_ = e;
    } else if (c == '(' || c == '[' || c == '{') {
      functions_.emplace_back();
      out_ += c;
      ++i_;
    } else if (c == ')' || c == ']' || c == '}') {
      if (!functions_.empty()) functions_.pop_back();
      out_ += c;
      ++i_;
    } else if (c == '\\' && i_ + 1 < s_.size()) {
      out_.append(s_.substr(i_, 2));
      i_ += 2;
    } else {
      out_ += c;
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string out_;
  std::vector<std::string> functions_;  // names of the open functions ("" for other brackets)
};

}  // namespace

std::string scrub_remote_css(std::string_view css) { return Scrubber(css).run(); }

}  // namespace velmo::html
