// Tolerant JSON extraction from model output: models wrap JSON in code fences
// or put a sentence before it. Used by classification, the send review and the
// agent's fallback protocol.
#pragma once
#include <stdexcept>
#include <string_view>

#include "util/json.hpp"

namespace velmo::ai {

class JsonExtractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 1. The trimmed text, or the trimmed content of its first fenced block
//    (```, optionally "json", white space, content up to the next ```).
// 2. That text parsed as JSON.
// 3. Else the balanced span from the first "[" (then the first "{"; the other
//    way round when a "{" comes first), counting only that bracket kind and
//    skipping brackets inside strings, parsed.
// 4. Else JsonExtractError with the parse error of step 2.
Json extract_json(std::string_view text);

}  // namespace velmo::ai
