// Reading IMAP responses (RFC 3501 §7, RFC 9051 §7) in two steps.
//
// ResponseFramer cuts the byte stream into complete responses: a response is a
// line, unless the line ends with a literal announcement "{n}" (or "{n+}"), in
// which case n raw bytes and the rest of the response follow. It accepts input
// in pieces of any size and keeps what it has not used. Every server-controlled
// length is capped: a line, a literal, a whole response.
//
// Lexer then reads the values of one complete response: atoms (including
// "BODY[...]" sections and flags such as \Seen), numbers, quoted strings,
// literals, NIL and parenthesised lists, nested at most MAX_DEPTH deep.
//
// Both throw ImapProtocolError on malformed input; neither reads beyond its input.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::mail::imap {

struct FrameLimits {
  size_t max_line = 64u << 20;          // one line of text (a SEARCH answer of a huge folder)
  size_t max_literal = size_t{4} << 30; // one literal announced: beyond it the connection is dropped
  size_t max_response = 512u << 20;     // one response with all its literals, as kept
  // A literal above this size (a message no mail client needs whole: 64 MB)
  // is cut: its first `kept_prefix` bytes (the header and the start of the
  // body) are kept, the rest is read from the connection and dropped as it
  // arrives, so a hostile server's 200 MB literal costs 256 KB of memory.
  size_t truncate_literal_above = 64u << 20;
  size_t kept_prefix = 256u << 10;
};

class ResponseFramer {
 public:
  explicit ResponseFramer(FrameLimits limits = {}) : limits_(limits) {}
  void feed(std::string_view data);
  // The next complete response without its final line end, or nothing when
  // more input is needed.
  std::optional<std::string> next();
  size_t buffered() const { return buf_.size() - start_; }
  // The announced sizes of the literals cut in the response next() returned last.
  const std::vector<uint64_t>& truncated() const { return last_truncated_; }

 private:
  // Rewrites the announcement of an oversized literal whose line ends at `nl`
  // to announce only the kept prefix; the line end's new position.
  size_t _truncate_literal(size_t nl, size_t line_end, uint64_t announced);

  FrameLimits limits_;
  std::string buf_;
  size_t start_ = 0;     // where the current response begins
  size_t scan_ = 0;      // where to continue looking for the line end
  size_t segment_ = 0;   // where the current line segment begins
  // An oversized literal being received: bytes still to keep, then to drop.
  size_t keep_pending_ = 0;
  uint64_t drop_pending_ = 0;
  std::vector<uint64_t> truncated_;       // in the response being framed
  std::vector<uint64_t> last_truncated_;  // in the response returned last
};

inline constexpr int MAX_DEPTH = 64;

struct Value {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::nil;
  std::string text;           // atom or string bytes
  std::vector<Value> items;   // list

  bool is_atom() const { return kind == Kind::atom; }
  bool is_string() const { return kind == Kind::string; }
  bool is_nil() const { return kind == Kind::nil; }
  bool is_list() const { return kind == Kind::list; }
  // Atom or string text; empty for NIL and lists.
  const std::string& str() const { return text; }
};

class Lexer {
 public:
  explicit Lexer(std::string_view input) : s_(input) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }
  // Skips one or more spaces; false when there was none.
  bool skip_spaces();
  void expect_space();
  void expect(char c);
  // A run of atom characters; may be empty.
  std::string atom();
  // A non-negative number (up to 2^63 - 1).
  uint64_t number();
  // One value of any kind.
  Value value(int depth = 0);
  // An astring: atom, quoted string or literal.
  std::string astring();
  // Everything not read yet.
  std::string_view rest() const { return s_.substr(pos_ < s_.size() ? pos_ : s_.size()); }
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string _quoted();
  std::string _literal();

  std::string_view s_;
  size_t pos_ = 0;
};

// Parses a decimal number of at most 19 digits.
std::optional<uint64_t> parse_number(std::string_view s);

}  // namespace velmo::mail::imap
