// Version tag parsing and ordering.
#include "update/version.hpp"

#include "util/text.hpp"

namespace velmo::update {

std::optional<VersionTuple> parse_version(std::string_view tag) {
  std::string_view s = text::trim(tag);
  // Only a lower-case "v" is dropped; "V1.2" gives nothing.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  VersionTuple out;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    // Nine digits always fit std::stoll. A longer number ends the tuple there: "1.2.1234567890"
    // reads as 1.2, while "1.1234567890" has one number left and is refused.
    if (len == 0 || len > 9) break;
    out.push_back(std::stoll(std::string(s.substr(start, len))));
    // A dot counts only when a digit follows, so "1.2." and "1.2.x" both read as 1.2.
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

bool is_newer(std::string_view tag, std::string_view running) {
  auto candidate = parse_version(tag);
  if (!candidate) return false;
  auto current = parse_version(running);
  if (!current) return true;
  // Numbers are compared, not text: 0.10.4 beats 0.9.9 because 10 > 9.
  return *candidate > *current;
}

std::string version_numbers(std::string_view tag) {
  auto v = parse_version(tag);
  if (!v) return {};
  std::string out;
  // Printing the parsed numbers drops leading zeros: "v1.02" becomes "1.2".
  for (size_t i = 0; i < v->size(); ++i) out += (i ? "." : "") + std::to_string((*v)[i]);
  return out;
}

}  // namespace velmo::update
