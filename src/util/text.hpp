// Small text helpers: UTF-8 validity, trimming, case folding for ASCII, splitting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmo::text {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD and drops NUL bytes.
std::string to_valid_utf8(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string_view trim(std::string_view s);  // ASCII white space
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool parse_int64(std::string_view s, long long& out);  // whole string, optional sign
// Number of Unicode code points (invalid bytes count as one each).
size_t utf8_length(std::string_view s);
// First n code points.
std::string utf8_prefix(std::string_view s, size_t n);
// & < > " ' as character references: safe in HTML and XML text and quoted attributes.
std::string escape_html(std::string_view s);

}  // namespace velmo::text
