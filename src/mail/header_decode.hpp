// Header text as it arrives in real mail, turned into UTF-8 the way
// long-standing clients read it.
//
// What real mail does that a strict RFC 2047 reader loses:
// - encoded words cut by a line fold in the middle of their encoded text
//   (`=?gb2312?B?xxxx` CRLF ` yyyy?=`), or never closed with `?=`;
// - a multi-byte character split across two adjacent encoded words;
// - a declared charset that is a subset of the real one (GB2312 for GBK) or
//   simply wrong, and charset names that are unknown;
// - raw 8-bit bytes with no label at all (GBK, Big5, UTF-8), sometimes already
//   mangled once into UTF-8 as if they were Latin-1.
//
// Undeclared bytes are decoded by trying candidates in order: the charset the
// body declares, the multi-byte charset a detector (uchardet) guesses, then
// GB18030, Big5 (CP950), a single-byte guess of the detector, windows-1252. A candidate whose result holds private-use or
// replacement characters is taken only when no candidate is free of them.
//
// Thread-safe; no GMime objects are used.
#pragma once
#include <string>
#include <string_view>

namespace velmo::mail {

// An unstructured header value (Subject), raw as in the message (folds and
// 8-bit bytes included), as UTF-8 text without line breaks. `body_charset` is
// the charset the message's text body declares, or empty.
std::string decode_header_text(std::string_view raw, std::string_view body_charset);

// A structured header value (From, To, Cc) rewritten so that a strict address
// parser reads it whole: folds undone, every encoded word repaired and
// re-encoded as UTF-8, raw 8-bit text converted to UTF-8. The structure
// (quotes, commas, angle brackets) is left as written.
std::string normalize_address_header(std::string_view raw, std::string_view body_charset);

// Undeclared 8-bit header bytes as UTF-8 (the candidate rules above).
std::string decode_undeclared(std::string_view bytes, std::string_view body_charset);

}  // namespace velmo::mail
