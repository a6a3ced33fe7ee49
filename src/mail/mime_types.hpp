// Media types guessed from file names for outgoing attachments.
#pragma once
#include <string>
#include <string_view>

namespace velmo::mail {

// "application/pdf" for "报告.PDF"; "application/octet-stream" when unknown.
std::string guess_mime_type(std::string_view filename);

}  // namespace velmo::mail
