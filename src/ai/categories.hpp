// The mail categories: the one place where they are defined. The classification
// prompt, the validation of its results, the auto-archive set, the order of the
// daily brief and the list the front end loads all come from this table.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmo::ai {

struct Category {
  const char* key;
  const char* label;
  const char* color;
  const char* badge_cls;
  const char* description;  // sent in the classification prompt
};

// In display and brief order.
const std::vector<Category>& categories();
bool is_category(std::string_view key);
// Categories archived automatically by the new-mail pipeline.
bool is_auto_archive_category(std::string_view key);
// "category 6 选一：" followed by one "- key：description" line per category.
std::string category_prompt_block();

inline constexpr const char* IMPORTANCE_LEVELS[] = {"critical", "high", "normal", "low"};
bool is_importance(std::string_view level);

}  // namespace velmo::ai
