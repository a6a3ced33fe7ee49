// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode properties,
// JIT-compiled where the platform allows). Patterns are the program's own,
// compiled once; the text is anyone's, so every match runs under a match and
// depth limit and a runaway match counts as "no match" rather than hanging the
// caller. Invalid UTF-8 in the text is tolerated (matched as it stands).
// A compiled Regex is immutable and may be shared by threads; each match gets
// its own match data.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace velmo::util {

struct RegexMatch {
  size_t offset = 0;  // bytes from the start of the text
  size_t length = 0;  // bytes
};

class Regex {
 public:
  // Throws std::invalid_argument for a pattern that does not compile (a
  // programming error: patterns are constants).
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match at or after byte `start`, or nothing (also when the match
  // limit was hit).
  std::optional<RegexMatch> find(std::string_view text, size_t start = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::util
