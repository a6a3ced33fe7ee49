// Appending a declaration to an inline style attribute. Internal to the mail
// HTML module.
#pragma once
#include <string>
#include <string_view>

namespace velmo::html {

// The existing style, trimmed and without trailing ';', then ';' and the new
// declaration; the declaration alone when the existing style is empty. What is
// appended therefore comes after, and wins over, the element's own declarations.
std::string append_declaration(std::string_view style, std::string_view declaration);

}  // namespace velmo::html
