// The ways a mailing list's List-Unsubscribe header (RFC 2369) offers to
// leave it: an https address (one-click when List-Unsubscribe-Post says so,
// RFC 8058) and a mailto address. Parsing only; carrying one out is
// mailbox/list_unsubscribe.hpp.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmo::mail {

struct UnsubscribeWays {
  std::string https;   // the first https address, or empty
  std::string mailto;  // the first usable mailto address, or empty
  bool one_click = false;
};

UnsubscribeWays unsubscribe_ways(std::string_view header, bool one_click);

// For a message record: null, or {"methods": [...]} among "one_click",
// "mailto" and "open_url", in that order.
Json unsubscribe_methods(const UnsubscribeWays& ways);

struct Mailto {
  std::string to, subject, body;
};
// "mailto:list@x?subject=unsubscribe&body=…" (RFC 6068); nothing when it
// names no single plain address. The subject defaults to "unsubscribe".
std::optional<Mailto> parse_mailto(std::string_view uri);

}  // namespace velmo::mail
