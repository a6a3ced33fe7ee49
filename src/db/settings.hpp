// The key-value settings table: values are JSON, read afresh on every call.
#pragma once
#include <string_view>

#include "util/json.hpp"

namespace velmo::db {

// The stored value; `def` when the row is missing, its value is SQL NULL or the
// text does not parse. A stored JSON null reads as null, not as the default.
Json get_setting(std::string_view key, const Json& def = nullptr);
// Stores the value's JSON text (non-ASCII unescaped) and refreshes updated_at.
void set_setting(std::string_view key, const Json& value);

}  // namespace velmo::db
