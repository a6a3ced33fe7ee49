// Base of the domain errors that carry their own HTTP status (mail, folders,
// AI configuration, argument errors). The HTTP edge answers them with that status
// and the error's message, so lower layers never depend on the HTTP layer.
#pragma once
#include <stdexcept>
#include <string>

namespace velmo {

class AppError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual int http_status() const = 0;
};

// An invalid argument of an operation, answered with 400 and its message.
class ArgumentError : public AppError {
 public:
  using AppError::AppError;
  int http_status() const override { return 400; }
};

}  // namespace velmo
