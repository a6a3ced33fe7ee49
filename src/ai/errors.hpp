// Errors of the AI layer that callers act on.
#pragma once
#include "util/app_error.hpp"

namespace velmo::ai {

// No usable AI configuration: no profile, the master switch off, or an
// incomplete profile. Callers treat it as "AI is not available": the API edge
// answers 400 with the message, background work skips its AI steps.
class AINotConfigured : public AppError {
 public:
  using AppError::AppError;
  int http_status() const override { return 400; }
};

}  // namespace velmo::ai
