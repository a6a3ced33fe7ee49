// Fuzzes MIME parsing: any bytes give a ParsedMessage whose text is valid UTF-8.
#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime.hpp"
#include "util/text.hpp"

using velmo::text::is_valid_utf8;

// libFuzzer calls this once, before the first input, so GMime is initialised before any parsing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_mime_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // There is no try block here: an exception leaving the parser counts as a crash, however
  // malformed the message.
  velmo::mail::ParsedMessage m =
      velmo::mail::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string* s : {&m.message_id, &m.subject, &m.sender_name, &m.sender_email, &m.body_text, &m.body_html}) {
    if (!is_valid_utf8(*s)) __builtin_trap();
  }
  for (const auto& r : m.recipients) {
    if (!is_valid_utf8(r)) __builtin_trap();
  }
  for (const auto& a : m.attachments) {
    // `cid` is optional, so it is tested for presence before being dereferenced; an attachment
    // without one passes.
    if (!is_valid_utf8(a.filename) || !is_valid_utf8(a.content_type) || (a.cid && !is_valid_utf8(*a.cid))) {
      __builtin_trap();
    }
  }
  return 0;
}
