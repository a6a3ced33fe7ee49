// The error of the stored-mail operations (listing, reading, acting on
// messages, attachments): a Chinese message for the user and its kind (not
// found for a missing message or attachment, invalid input for a request that
// cannot be carried out, upstream failure when the mail server refused).
#pragma once
#include <string>

#include "util/error.hpp"

namespace velmo::store {

class EmailError : public Error {
 public:
  EmailError(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

inline constexpr const char* EMAIL_NOT_FOUND = "邮件不存在";
inline constexpr const char* ATTACHMENT_NOT_FOUND = "附件不存在";

}  // namespace velmo::store
