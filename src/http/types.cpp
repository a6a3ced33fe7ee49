// Request and response helpers.
#include "http/types.hpp"

#include "util/text.hpp"

namespace velmo::http {

// Looks up request headers and query values, and fills in responses. Request header names are
// already stored in lower case, so only the sought name is converted. Response keeps names as
// handlers spelled them and therefore lowers both sides of each comparison.
std::string Request::header(std::string_view name) const {
  std::string key = text::lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

bool Request::has_header(std::string_view name) const {
  std::string key = text::lower_ascii(name);
  for (const auto& kv : headers) {
    if (kv.first == key) return true;
  }
  return false;
}

// An absent parameter gives nullopt, whereas one present without text gives an empty string.
std::optional<std::string> Request::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Replaces in place and keeps the first spelling: setting "X-A" and then "x-a" leaves one entry,
// named "X-A".
void Response::set_header(std::string name, std::string value) {
  std::string key = text::lower_ascii(name);
  for (auto& kv : headers) {
    if (text::lower_ascii(kv.first) == key) {
      kv.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string key = text::lower_ascii(name);
  for (const auto& kv : headers) {
    if (text::lower_ascii(kv.first) == key) return kv.second;
  }
  return std::nullopt;
}

// Headers and `stream` keep whatever was set before.
void Response::set_json(const Json& value, int status_code) {
  status = status_code;
  content_type = "application/json";
  body = dump_json(value);
}

void Response::set_text(std::string text, std::string type, int status_code) {
  status = status_code;
  content_type = std::move(type);
  body = std::move(text);
}

}  // namespace velmo::http
