// The one error type of the service. A failure the user must see carries a
// kind, graded by what went wrong, and the user's Chinese message; invalid
// requests may add the list of fields at fault. Code below the HTTP layer picks
// the kind and never an HTTP status: http/error_mapping alone turns kinds into
// statuses and the external API's error codes, so one failure answers the same
// on every route.
//
// Named subclasses (mail::MailError, mailbox::FolderError, ...) only exist to
// keep raising sites readable or to carry a module's own detail; they add no
// behaviour the renderer depends on.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmo {

enum class ErrorKind {
  invalid_input,     // the request cannot be carried out as given (a bad value, an unknown action)
  not_found,         // what the request names does not exist
  conflict,          // it clashes with what exists (a name already taken)
  not_configured,    // something the user must set up first (AI profile, credentials, SMTP server)
  rejected_login,    // a server refused the account's credentials
  forbidden,         // the caller may not do this at all
  upstream_failure,  // a mail server, model endpoint or other peer failed or refused
  cancelled,         // stopped on request before it finished
};

// Where a field sits in the request, e.g. {"body", "items", 2}.
using FieldLoc = std::variant<std::string, long long>;

struct FieldIssue {
  std::vector<FieldLoc> loc;
  std::string msg;
  std::string type;      // "missing", "int_parsing", "value_error", ...
  std::string ctx_json;  // optional extra context as JSON text (e.g. bounds)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const noexcept { return kind_; }
  std::string message() const { return what(); }
  const std::vector<FieldIssue>& fields() const noexcept { return fields_; }
  // How long the caller should wait before trying again, when that is known.
  std::optional<int> retry_after_seconds() const noexcept { return retry_after_; }

  Error& with_retry_after(int seconds) {
    retry_after_ = seconds;
    return *this;
  }

 protected:
  Error(std::vector<FieldIssue> fields, const std::string& message)
      : std::runtime_error(message), kind_(ErrorKind::invalid_input), fields_(std::move(fields)) {}

 private:
  ErrorKind kind_;
  std::vector<FieldIssue> fields_;
  std::optional<int> retry_after_;
};

// Invalid input with the fields at fault, each with its own message.
class ValidationError : public Error {
 public:
  explicit ValidationError(std::vector<FieldIssue> issues) : Error(std::move(issues), "validation error") {}
  const std::vector<FieldIssue>& issues() const noexcept { return fields(); }
};

// An argument of an operation that cannot be used, with the user's message.
class ArgumentError : public Error {
 public:
  explicit ArgumentError(const std::string& message) : Error(ErrorKind::invalid_input, message) {}
};

}  // namespace velmo
