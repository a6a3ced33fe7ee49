// The error of the stored-mail operations (listing, reading, acting on
// messages, attachments): a Chinese message for the user and the HTTP status
// the edge answers with (404 for a missing message or attachment, 400 for a
// request that cannot be carried out, 502 when the mail server refused).
#pragma once
#include <string>

#include "util/app_error.hpp"

namespace velmo::store {

class EmailError : public AppError {
 public:
  EmailError(int status, const std::string& message) : AppError(message), status_(status) {}
  int http_status() const override { return status_; }

 private:
  int status_;
};

inline constexpr const char* EMAIL_NOT_FOUND = "邮件不存在";
inline constexpr const char* ATTACHMENT_NOT_FOUND = "附件不存在";

}  // namespace velmo::store
