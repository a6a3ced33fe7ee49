// The Re:/Fwd: subject rules.
#include "mail/imap/client.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

constexpr std::string_view IDEOGRAPHIC_SPACE = "\xE3\x80\x80";
constexpr std::string_view FULLWIDTH_COLON = "\xEF\xBC\x9A";

// Removing an ideographic space can uncover ordinary blanks and the reverse, so both are stripped
// in turn until neither is left. Each extra round removes three bytes, so the loop ends.
std::string_view _trim(std::string_view s) {
  for (;;) {
    std::string_view t = text::trim(s);
    if (t.starts_with(IDEOGRAPHIC_SPACE)) {
      t.remove_prefix(IDEOGRAPHIC_SPACE.size());
    } else if (t.ends_with(IDEOGRAPHIC_SPACE)) {
      t.remove_suffix(IDEOGRAPHIC_SPACE.size());
    } else {
      return t;
    }
    s = t;
  }
}

// True when `s` starts with one of the prefixes (ASCII case ignored), then
// optional blanks, then ':' or '：'.
bool _has_prefix(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  // Folding ASCII case keeps every byte in place, so a prefix length found in `folded` is also the
  // right offset in `s`.
  std::string folded = text::lower_ascii(s);
  for (auto p : prefixes) {
    if (!std::string_view(folded).starts_with(p)) continue;
    std::string_view rest = s.substr(p.size());
    for (;;) {
      if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) {
        rest.remove_prefix(1);
      } else if (rest.starts_with(IDEOGRAPHIC_SPACE)) {
        rest.remove_prefix(IDEOGRAPHIC_SPACE.size());
      } else {
        break;
      }
    }
    // The colon decides: "RE : x" matches "re", but "Report" leaves "port" and does not.
    if (rest.starts_with(":") || rest.starts_with(FULLWIDTH_COLON)) return true;
  }
  return false;
}

}  // namespace

std::string reply_subject(std::string_view subject) {
  std::string_view s = _trim(subject);
  if (s.empty()) return "Re:";
  // An existing reply prefix is kept as written instead of stacking another. A forward prefix does
  // not count here: "Fwd: x" becomes "Re: Fwd: x".
  if (_has_prefix(s, {"re", "回复", "答复"})) return std::string(s);
  return "Re: " + std::string(s);
}

std::string forward_subject(std::string_view subject) {
  std::string_view s = _trim(subject);
  if (s.empty()) return "Fwd:";
  if (_has_prefix(s, {"fwd", "fw", "转发"})) return std::string(s);
  return "Fwd: " + std::string(s);
}

}  // namespace velmo::mail::imap
