// Inline style helper shared by the incoming and outgoing paths.
#include "html/style_declarations.hpp"

#include "util/text.hpp"

namespace velmo::html {

std::string append_declaration(std::string_view style, std::string_view declaration) {
  std::string_view s = text::trim(style);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = text::trim(s);
  if (s.empty()) return std::string(declaration);
  std::string out(s);
  out += ';';
  out += declaration;
  return out;
}

}  // namespace velmo::html
