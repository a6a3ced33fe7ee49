// The visible text pieces of an HTML body, for prompts: every text run between
// tags, entities decoded, trimmed, empty runs dropped, joined with line feeds.
// Script, style, template and comment contents are not text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::html {

inline constexpr size_t MAX_PROMPT_HTML_BYTES = 2u << 20;  // longer HTML is cut first

std::string html_text_pieces(std::string_view html);

}  // namespace velmo::html
