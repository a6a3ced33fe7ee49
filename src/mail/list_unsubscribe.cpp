// Parsing List-Unsubscribe (see list_unsubscribe.hpp).
#include "mail/list_unsubscribe.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velmo::mail {
namespace {

std::string _percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist and be hex, otherwise the '%' is kept as it stands: "%40" becomes
    // "@", while "50%" stays unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return text::to_valid_utf8(out);
}

}  // namespace

std::optional<Mailto> parse_mailto(std::string_view uri) {
  // The caller must have checked the prefix, in any letter case: removing seven characters from a
  // shorter view is undefined behaviour.
  uri.remove_prefix(7);  // "mailto:"
  size_t q = uri.find('?');
  Mailto m{_percent_decode(uri.substr(0, q)), "unsubscribe", ""};
  // Tested after decoding, so a separator or line break written as "%2C" or "%0D%0A" is refused
  // too.
  if (m.to.empty() || m.to.find('@') == std::string::npos || m.to.find_first_of(" ,;<>\r\n") != std::string::npos)
    return std::nullopt;
  if (q != std::string_view::npos) {
    for (const auto& pair : text::split(uri.substr(q + 1), '&')) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string name = text::lower_ascii(pair.substr(0, eq));
      std::string value = _percent_decode(pair.substr(eq + 1));
      // An empty subject leaves the default in place. If a field is repeated, the last accepted
      // value wins.
      if (name == "subject" && !value.empty()) m.subject = text::utf8_prefix(value, 200);
      if (name == "body") m.body = text::utf8_prefix(value, 2000);
    }
  }
  return m;
}

UnsubscribeWays unsubscribe_ways(std::string_view header, bool one_click) {
  UnsubscribeWays out;
  for (size_t at = 0; at < header.size();) {
    size_t open = header.find('<', at);
    if (open == std::string_view::npos) break;
    size_t close = header.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string uri(text::trim(header.substr(open + 1, close - open - 1)));
    std::string lower = text::lower_ascii(uri);
    bool clean = uri.find_first_of(" \t\r\n\"'<>") == std::string::npos;
    if (clean && out.https.empty() && lower.rfind("https://", 0) == 0 && uri.size() > 8) out.https = uri;
    // The scheme test comes before parse_mailto(), which relies on it.
    if (clean && out.mailto.empty() && lower.rfind("mailto:", 0) == 0 && parse_mailto(uri)) out.mailto = uri;
    at = close + 1;
  }
  // One-click needs an https address to send to, so the flag is dropped when none was found.
  out.one_click = one_click && !out.https.empty();
  return out;
}

Json unsubscribe_methods(const UnsubscribeWays& ways) {
  Json methods = Json::array();
  if (ways.one_click) methods.push_back("one_click");
  if (!ways.mailto.empty()) methods.push_back("mailto");
  if (!ways.https.empty()) methods.push_back("open_url");
  // No way to leave gives null, not an object with an empty list.
  if (methods.empty()) return nullptr;
  return Json{{"methods", methods}};
}

}  // namespace velmo::mail
