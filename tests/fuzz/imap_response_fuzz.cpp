// Fuzzes the IMAP response reader: framing in pieces of varying size, parsing,
// and mailbox-name decoding. Malformed input must end in ImapProtocolError,
// never in a crash, a hang or invalid UTF-8 in a name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap/errors.hpp"
#include "mail/imap/lexer.hpp"
#include "mail/imap/responses.hpp"
#include "mail/imap/utf7.hpp"
#include "util/text.hpp"

using namespace velmo::mail::imap;

namespace {

void _check_name(std::string_view wire) {
  if (!velmo::text::is_valid_utf8(mailbox_display_name(wire))) __builtin_trap();
  if (auto decoded = utf7_decode(wire); decoded && !velmo::text::is_valid_utf8(*decoded)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t piece = (data[0] % 17) + 1;
  ResponseFramer framer({.max_line = 4096, .max_literal = 8192, .max_response = 16384});
  try {
    for (size_t i = 0; i < input.size(); i += piece) {
      framer.feed(input.substr(i, piece));
      while (auto raw = framer.next()) {
        try {
          Response r = parse_response(*raw);
          if (auto* list = std::get_if<ListResponse>(&r)) _check_name(list->name);
          if (auto* st = std::get_if<StatusResponse>(&r); st && !velmo::text::is_valid_utf8(st->text)) __builtin_trap();
        } catch (const ImapProtocolError&) {
        }
      }
    }
  } catch (const ImapProtocolError&) {
  }
  _check_name(input);
  return 0;
}
