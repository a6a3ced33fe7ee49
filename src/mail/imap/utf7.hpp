// Mailbox names on the wire: modified UTF-7 (RFC 3501 §5.1.3). Names are UTF-8
// everywhere else in the program.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmo::mail::imap {

// UTF-8 to modified UTF-7. Invalid UTF-8 is repaired first (U+FFFD).
std::string utf7_encode(std::string_view utf8);
// Modified UTF-7 to UTF-8; nothing when the text is not valid modified UTF-7
// (bad base64, stray bits, 8-bit bytes, unpaired surrogates).
std::optional<std::string> utf7_decode(std::string_view wire);
// The name to show for a mailbox name from the server: its decoded form when
// it round-trips to exactly the same wire name, else the wire text itself
// (made valid UTF-8), so that a folder can always be addressed again.
std::string mailbox_display_name(std::string_view wire);

}  // namespace velmo::mail::imap
