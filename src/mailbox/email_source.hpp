// A message's raw source, read from the server on request (Velmo keeps the
// parsed message, not its bytes): for 查看原文 and for saving it as .eml.
#pragma once
#include <string>

namespace velmo::mailbox {

struct EmailSource {
  std::string raw;
  bool truncated = false;  // larger than a message may be: only its first bytes
  std::string subject;     // for the file name
};

// Throws Error: not_found (no such message, or the server no longer has it),
// upstream_failure (the server could not be reached or refused).
EmailSource email_source(long long email_id);

}  // namespace velmo::mailbox
