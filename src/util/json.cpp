// JSON helpers shared by every module.
#include "util/json.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace velmo
