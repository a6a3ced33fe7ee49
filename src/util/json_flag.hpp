// The one reading of a yes/no value that arrives as JSON: request fields,
// query parameters, settings written by the agent.
#pragma once
#include <optional>

#include "util/json.hpp"

namespace velmo {

// A JSON boolean, or the text "true"/"false"/"1"/"0" (letters in any case).
// Anything else is no answer, so the caller refuses it instead of guessing:
// "false" must never count as true.
std::optional<bool> json_flag(const Json& value);

}  // namespace velmo
