// Built-in skills: short method texts for common mail chores. The system prompt
// lists their names and one-line descriptions; the agent reads a full text with
// the read_skill tool. Prompt material only: nothing matches requests to skills.
#pragma once
#include <string_view>
#include <vector>

namespace velmo::agent {

struct Skill {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view content;
};

// In table order (the order of the prompt's index and of read_skill's list).
const std::vector<Skill>& builtin_skills();
const Skill* find_skill(std::string_view name);

}  // namespace velmo::agent
