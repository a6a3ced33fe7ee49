// The passage of a search hit: a short stretch of the message's text around
// the first place the query occurs, with the matched text apart, for the list
// to show instead of the message's opening lines.
#pragma once
#include <string_view>

#include "util/json.hpp"

namespace velmo::store {

// Characters of context kept before and after the match.
inline constexpr size_t PASSAGE_BEFORE_CHARS = 30;
inline constexpr size_t PASSAGE_AFTER_CHARS = 80;

// {"before", "match", "after"}, plain text with runs of white space as one
// blank, or null when `q` does not occur in `body_text` (matches in the subject
// or sender are shown by those fields). `q` is found with the search index's
// folding (letter case, traditional and simplified Chinese); "match" is the
// text as the message has it.
Json match_passage(std::string_view body_text, std::string_view q);

}  // namespace velmo::store
