// Environment variables changed for the length of a scope, then restored.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Unsets every variable whose name ends in "_proxy" (either case).
  ScopedEnv& clear_proxies();

 private:
  void _remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmo::test
