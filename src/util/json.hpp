// JSON type used across the service. Answers keep their field order, so the
// ordered variant is the one type everywhere; headers only need the forward
// declaration, sources include the full library (through the precompiled header).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

using Json = nlohmann::ordered_json;

// Serialises with non-ASCII characters unescaped. Invalid UTF-8 inside strings
// is replaced rather than thrown on: stored mail can contain anything.
std::string dump_json(const Json& value, int indent = -1);

// Deepest nesting of arrays and objects parse_json accepts. Real documents stay
// far below; a hostile one ten thousand levels deep would otherwise cost every
// recursive walk over the value (dump, validation) its stack.
inline constexpr size_t MAX_JSON_DEPTH = 64;

// Parses JSON text; nothing on any syntax error or when nesting exceeds MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text);

// True when no array or object in `text` is nested deeper than `max_depth`
// (brackets inside strings do not count). Cheap; runs before the parser.
bool json_depth_within(std::string_view text, size_t max_depth);

}  // namespace velmo
