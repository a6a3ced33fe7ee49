// Response framing and value lexing; see lexer.hpp for the grammar accepted.
#include "mail/imap/lexer.hpp"

#include <algorithm>

#include "mail/imap/errors.hpp"

namespace velmo::mail::imap {
namespace {

// The literal length announced at the end of [begin, end), if any: "{n}" or "{n+}".
// Sets `too_big` when the number does not fit.
std::optional<uint64_t> _announced_literal(const std::string& buf, size_t begin, size_t end, bool& too_big) {
  // Reads backwards from the line end: for "BODY[] {12+}" it steps over "}", then "+", then the
  // digits, and must land on "{".
  if (end <= begin || buf[end - 1] != '}') return std::nullopt;
  size_t i = end - 1;
  if (i > begin && buf[i - 1] == '+') --i;
  size_t digits_end = i;
  while (i > begin && buf[i - 1] >= '0' && buf[i - 1] <= '9') --i;
  if (i == digits_end || i == begin || buf[i - 1] != '{') return std::nullopt;
  auto n = parse_number(std::string_view(buf).substr(i, digits_end - i));
  // The characters are known to be digits, so failure here means the number is too large. It is
  // reported apart from "no literal", otherwise next() would take the line as complete.
  if (!n) {
    too_big = true;
    return std::nullopt;
  }
  return n;
}

bool _is_atom_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would fail the control test; the
  // cast lets raw UTF-8 through as atom text.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return false;
  return c != ' ' && c != '(' && c != ')' && c != '"';
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view s) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum cannot wrap
  // before the check against 2^63 - 1.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0x7fffffffffffffffULL) return std::nullopt;
  return v;
}

void ResponseFramer::feed(std::string_view data) {
  // Bytes owed to a cut literal come first in the stream. With 100 to keep and 1000 to drop, a
  // piece of 1500 bytes appends 100, skips 1000 and appends the last 400 as ordinary input.
  if (keep_pending_ > 0) {
    size_t take = std::min(keep_pending_, data.size());
    buf_.append(data.substr(0, take));
    keep_pending_ -= take;
    data.remove_prefix(take);
  }
  if (keep_pending_ == 0 && drop_pending_ > 0) {
    size_t skip = static_cast<size_t>(std::min<uint64_t>(drop_pending_, data.size()));
    drop_pending_ -= skip;
    data.remove_prefix(skip);
  }
  buf_.append(data);
}

size_t ResponseFramer::_truncate_literal(size_t nl, size_t line_end, uint64_t announced) {
  size_t brace = buf_.rfind('{', line_end);
  const size_t keep = limits_.kept_prefix;
  std::string announcement = "{" + std::to_string(keep) + "}";
  // The stored text must announce what is really kept, since Lexer::_literal later trusts this
  // count. With the default limits "{70000000}" becomes "{262144}", two characters shorter, so nl
  // moves back by two.
  buf_.replace(brace, line_end - brace, announcement);
  size_t shift = (line_end - brace) - announcement.size();  // the new text is never longer
  nl -= shift;
  // Of the literal's bytes already here, the prefix stays and the rest goes.
  size_t have = buf_.size() - (nl + 1);
  // Cannot wrap: next() calls this only for literals larger than kept_prefix.
  uint64_t drop = announced - keep;
  if (have >= keep) {
    // Capped at drop so that bytes following the literal survive. If 300000 bytes of that
    // 70000000-byte literal are here, 37856 are erased and 69700000 remain to be dropped by
    // feed().
    size_t here = static_cast<size_t>(std::min<uint64_t>(have - keep, drop));
    buf_.erase(nl + 1 + keep, here);
    drop_pending_ = drop - here;
  } else {
    keep_pending_ = keep - have;
    drop_pending_ = drop;
  }
  truncated_.push_back(announced);
  return nl;
}

std::optional<std::string> ResponseFramer::next() {
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
      // Limits are also checked without a line end, so a line that never ends cannot grow the
      // buffer without bound.
      if (buf_.size() - segment_ > limits_.max_line) throw ImapProtocolError("server line too long");
      if (buf_.size() - start_ > limits_.max_response) throw ImapProtocolError("server response too large");
      scan_ = buf_.size();
      return std::nullopt;
    }
    if (nl - segment_ > limits_.max_line) throw ImapProtocolError("server line too long");
    size_t line_end = (nl > segment_ && buf_[nl - 1] == '\r') ? nl - 1 : nl;
    bool too_big = false;
    auto literal = _announced_literal(buf_, segment_, line_end, too_big);
    if (too_big) throw ImapProtocolError("server literal too large");
    if (literal) {
      if (*literal > limits_.max_literal) throw ImapProtocolError("server literal too large");
      if (*literal > limits_.truncate_literal_above && *literal > limits_.kept_prefix) {
        nl = _truncate_literal(nl, line_end, *literal);
        // From here on only the kept prefix counts, both for the response limit and for finding
        // the literal's end.
        literal = limits_.kept_prefix;
      } else if (buf_.size() < nl + 1 + *literal) {
        // One allocation for the whole literal instead of doubling up to twice its size.
        buf_.reserve(nl + 1 + static_cast<size_t>(*literal) + 4096);
      }
      size_t lit_end = nl + 1 + static_cast<size_t>(*literal);
      if (lit_end - start_ > limits_.max_response) throw ImapProtocolError("server response too large");
      if (buf_.size() < lit_end) {
        // The same line is examined again on the next call. A cut literal by then announces
        // exactly kept_prefix, so it is not cut or recorded a second time.
        scan_ = nl;  // come back to this line end when more bytes have arrived
        return std::nullopt;
      }
      // The response goes on after the literal: start_ stays, and the new segment may end in
      // another announcement.
      segment_ = scan_ = lit_end;
      continue;
    }
    last_truncated_ = std::move(truncated_);
    // A moved-from vector has no specified content, so it is emptied explicitly for the next
    // response.
    truncated_.clear();
    if (start_ == 0 && line_end > (1u << 20) && buf_.size() - (nl + 1) < (1u << 20)) {
      // A large response at the front (a message): handed over without a copy;
      // the little that follows it moves to a fresh buffer.
      std::string rest = buf_.substr(nl + 1);
      std::string out = std::move(buf_);
      out.resize(line_end);
      buf_ = std::move(rest);
      start_ = segment_ = scan_ = 0;
      return out;
    }
    std::string out = buf_.substr(start_, line_end - start_);
    start_ = segment_ = scan_ = nl + 1;
    if (start_ == buf_.size()) {
      if (buf_.capacity() > (4u << 20)) {
        std::string().swap(buf_);  // no idle session keeps a message-sized buffer
      } else {
        buf_.clear();
      }
      // The three offsets index buf_ and have to be reset whenever its front is removed.
      start_ = segment_ = scan_ = 0;
    } else if (start_ > (1u << 16) && start_ > buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = segment_ = scan_ = 0;
    }
    return out;
  }
}

void Lexer::fail(const std::string& what) const {
  throw ImapProtocolError("malformed server response: " + what);
}

bool Lexer::skip_spaces() {
  size_t before = pos_;
  while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  return pos_ > before;
}

void Lexer::expect_space() {
  if (!skip_spaces()) fail("space expected");
}

void Lexer::expect(char c) {
  // peek() gives '\0' at the end of input, so at_end() is needed to tell that from a real NUL
  // byte.
  if (peek() != c || at_end()) fail(std::string("'") + c + "' expected");
  ++pos_;
}

std::string Lexer::atom() {
  size_t begin = pos_;
  while (pos_ < s_.size() && _is_atom_char(s_[pos_])) {
    if (s_[pos_] == '[') {
      // A section such as BODY[HEADER.FIELDS (FROM TO)] runs to its ']'.
      size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) fail("unterminated '['");
      // The loop continues after the bracket, so "BODY[]<0>" is still one atom.
      pos_ = close + 1;
      continue;
    }
    ++pos_;
  }
  return std::string(s_.substr(begin, pos_ - begin));
}

uint64_t Lexer::number() {
  size_t begin = pos_;
  while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  auto v = parse_number(s_.substr(begin, pos_ - begin));
  if (!v) fail("number expected");
  return *v;
}

std::string Lexer::_quoted() {
  ++pos_;  // opening quote
  std::string out;
  while (pos_ < s_.size()) {
    char c = s_[pos_++];
    if (c == '"') return out;
    // An escaped character is taken as it is, so \" does not close the string.
    if (c == '\\' && pos_ < s_.size()) c = s_[pos_++];
    if (c == '\r' || c == '\n') break;
    out.push_back(c);
  }
  fail("unterminated quoted string");
}

std::string Lexer::_literal() {
  if (peek() == '~') ++pos_;  // literal8 (RFC 3516)
  expect('{');
  uint64_t n = number();
  if (peek() == '+') ++pos_;
  expect('}');
  if (peek() == '\r') ++pos_;
  expect('\n');
  // Compared by subtraction, as pos_ never exceeds the size here, while n may be close to 2^63.
  if (n > s_.size() - pos_) fail("literal longer than the response");
  std::string out(s_.substr(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return out;
}

Value Lexer::value(int depth) {
  Value v;
  char c = peek();
  if (at_end()) fail("value expected");
  if (c == '(') {
    // Each nested list is one more recursive call, so this bounds the stack. The outermost list
    // has depth 0: 64 levels pass and the 65th fails.
    if (depth >= MAX_DEPTH) fail("lists nested too deeply");
    ++pos_;
    v.kind = Value::Kind::list;
    skip_spaces();
    while (peek() != ')') {
      if (at_end()) fail("unterminated list");
      v.items.push_back(value(depth + 1));
      if (peek() != ')' && !skip_spaces()) fail("space expected in list");
    }
    ++pos_;
    return v;
  }
  if (c == '"') {
    v.kind = Value::Kind::string;
    v.text = _quoted();
    return v;
  }
  if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) {
    v.kind = Value::Kind::string;
    v.text = _literal();
    return v;
  }
  std::string a = atom();
  if (a.empty()) fail("unexpected character");
  // Setting bit 0x20 folds the case of letters. A quoted "NIL" has already returned above as a
  // string.
  if (a.size() == 3 && (a[0] | 0x20) == 'n' && (a[1] | 0x20) == 'i' && (a[2] | 0x20) == 'l') {
    v.kind = Value::Kind::nil;
    return v;
  }
  v.kind = Value::Kind::atom;
  v.text = std::move(a);
  return v;
}

std::string Lexer::astring() {
  Value v = value();
  if (v.is_list()) fail("string expected");
  return v.text;
}

}  // namespace velmo::mail::imap
