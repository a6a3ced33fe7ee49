// Errors of the AI layer that callers act on.
#pragma once
#include <exception>
#include <string>

#include "util/error.hpp"

namespace velmo::ai {

// No usable AI configuration: no profile, the master switch off, or an
// incomplete profile. Callers treat it as "AI is not available": requests are
// refused with the message, background work skips its AI steps.
class AINotConfigured : public Error {
 public:
  explicit AINotConfigured(const std::string& message) : Error(ErrorKind::not_configured, message) {}
};

// Runs one AI call on behalf of a user's request and returns its result. Errors
// that already say what went wrong pass unchanged; any other failure (the
// model endpoint, a broken answer) becomes an upstream failure
// "AI 调用失败：{error}".
template <class F>
auto run_ai_call(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrorKind::upstream_failure, std::string("AI 调用失败：") + e.what());
  }
}

}  // namespace velmo::ai
