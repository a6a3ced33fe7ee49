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

// Parses JSON text; nothing on any syntax error.
std::optional<Json> parse_json(std::string_view text);

}  // namespace velmo
