// Yes/no values from JSON.
#include "util/json_flag.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmo {

std::optional<bool> json_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // Setting bit 0x20 turns an ASCII capital into its small letter ('T' 0x54 becomes 't' 0x74), so
  // `word` must be given in lower case. Sizes are compared first because std::equal reads s.size()
  // characters from `word`.
  auto is = [&](std::string_view word) {
    return s.size() == word.size() &&
           std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) { return (a | 0x20) == b; });
  };
  if (is("true") || s == "1") return true;
  if (is("false") || s == "0") return false;
  return std::nullopt;
}

}  // namespace velmo
