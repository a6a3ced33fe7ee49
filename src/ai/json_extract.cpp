// Tolerant JSON extraction. Linear in the input: one scan for the fence, at
// most one balanced-span walk per bracket kind.
#include "ai/json_extract.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velmo::ai {
namespace {

bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The content of the first complete fenced block, or nothing.
std::optional<std::string_view> _fenced(std::string_view t) {
  size_t open = t.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  size_t start = open + 3;
  if (t.substr(start, 4) == "json") start += 4;
  while (start < t.size() && _is_space(t[start])) ++start;
  size_t close = t.find("```", start);
  if (close == std::string_view::npos) return std::nullopt;
  return text::trim(t.substr(start, close - start));
}

// The span from the first `open` bracket to where its depth returns to zero.
std::optional<std::string_view> _balanced(std::string_view t, char open, char close) {
  size_t begin = t.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (size_t i = begin; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return t.substr(begin, i - begin + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Json extract_json(std::string_view input) {
  std::string_view t = text::trim(input);
  if (auto fenced = _fenced(t)) t = *fenced;
  std::string first_error;
  try {
    return Json::parse(t.begin(), t.end());
  } catch (const nlohmann::json::exception& e) {
    first_error = e.what();
  }
  // Arrays are tried before objects, except when an object opens first: then
  // the first array is usually a member of that object ("结果：{"blockers":
  // ["…"]}"), and returning the member would silently lose the rest.
  std::pair<char, char> kinds[] = {{'[', ']'}, {'{', '}'}};
  if (t.find('{') < t.find('[')) std::swap(kinds[0], kinds[1]);
  for (auto [open, close] : kinds) {
    if (auto span = _balanced(t, open, close)) {
      if (auto parsed = parse_json(*span)) return std::move(*parsed);
    }
  }
  throw JsonExtractError(first_error);
}

}  // namespace velmo::ai
