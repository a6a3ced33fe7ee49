// Release version tags: "v1.2", "1.2.3", "v0.10.4-beta" (read as 0.10.4). A tag
// is a version when, trimmed, it starts with an optional "v" and at least two
// dot-separated decimal numbers; anything after them is ignored.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::update {

using VersionTuple = std::vector<long long>;

// The numbers of the tag, or nothing when it is not a version (a number of more
// than nine digits does not count as one).
std::optional<VersionTuple> parse_version(std::string_view tag);

// Whether `tag` is a version greater than `running`, element by element, a
// longer tuple beating its own prefix (1.2.1 > 1.2). A tag that is not a version
// is never newer; a running version that is not one counts as older than any.
bool is_newer(std::string_view tag, std::string_view running);

// The tag's numbers joined by dots ("v0.5.0-rc" -> "0.5.0"); empty when none.
std::string version_numbers(std::string_view tag);

}  // namespace velmo::update
