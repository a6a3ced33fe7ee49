// Errors raised by handlers and translated into answers in one place
// (error_mapping). HttpError carries a status and a detail (as a rule a Chinese
// message); ValidationError carries the list of invalid inputs answered with 422.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail, std::vector<std::pair<std::string, std::string>> headers = {})
      : std::runtime_error(detail), status_(status), detail_json_(), headers_(std::move(headers)) {}

  // A detail that is not a plain message (an object or list), given as JSON text.
  static HttpError with_json_detail(int status, std::string detail_json, std::string message) {
    HttpError e(status, std::move(message));
    e.detail_json_ = std::move(detail_json);
    return e;
  }

  int status() const { return status_; }
  std::string message() const { return what(); }
  const std::string& detail_json() const { return detail_json_; }  // empty: the detail is message()
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  int status_;
  std::string detail_json_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using LocPart = std::variant<std::string, long long>;

struct ValidationIssue {
  std::vector<LocPart> loc;  // e.g. {"body", "poll_interval_minutes"}
  std::string msg;
  std::string type;
  std::string ctx_json;  // optional extra context as JSON text (e.g. bounds)
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues)
      : std::runtime_error("validation error"), issues_(std::move(issues)) {}
  const std::vector<ValidationIssue>& issues() const { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

}  // namespace velmo::http
