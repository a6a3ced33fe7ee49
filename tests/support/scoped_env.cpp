/*
 * Changes environment variables for a test and puts the old values back on destruction. Each
 * change first saves the variable's state, and the destructor replays what was saved.
 */
#include "support/scoped_env.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmo::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::_remember(const std::string& name) {
  // Only the first value is kept, so setting a variable twice still restores the one from before
  // the test.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt marks a variable that did not exist, as distinct from an empty one.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  _remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  _remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::clear_proxies() {
  // Names are collected first because unsetenv alters the environ array being walked.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // "HTTPS_PROXY" matches through its lowercased tail; a bare "_proxy" is too short.
    if (name.size() > 6) {
      std::string tail = name.substr(name.size() - 6);
      for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (tail == "_proxy") names.push_back(name);
    }
  }
  for (const auto& n : names) unset(n);
  return *this;
}

}  // namespace velmo::test
