// Errors of the IMAP layer. Network failures are mail::NetworkError (see
// mail/net_error.hpp); these are the server's answers and its misbehaviour.
#pragma once
#include <stdexcept>
#include <string>

namespace velmo::mail::imap {

class ImapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command answered NO or BAD. what() is the server's text.
class ImapCommandError : public ImapError {
 public:
  ImapCommandError(std::string command, std::string status, const std::string& text)
      : ImapError(text.empty() ? command + " " + status : text), command_(std::move(command)), status_(std::move(status)) {}
  const std::string& command() const { return command_; }
  const std::string& status() const { return status_; }  // "NO" or "BAD"

 private:
  std::string command_;
  std::string status_;
};

// The server rejected the login (LOGIN or AUTHENTICATE answered NO).
class ImapAuthError : public ImapCommandError {
 public:
  using ImapCommandError::ImapCommandError;
};

// The server sent something that is not IMAP, or more than the limits allow.
// The session cannot be used afterwards.
class ImapProtocolError : public ImapError {
 public:
  using ImapError::ImapError;
};

}  // namespace velmo::mail::imap
