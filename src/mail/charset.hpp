// Turning text bytes of any declared charset into valid UTF-8. Mail often lies
// about its charset or declares none: GB2312 labels carry GBK characters, Big5
// labels carry Microsoft's extensions, "us-ascii" parts carry UTF-8, and 8-bit
// text without a label is usually UTF-8 or GB18030. Thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmo::mail {

// The converter name to use for a declared charset: supersets for the usual
// mislabelled ones (GB2312/GBK -> GB18030, Big5 -> CP950, Shift_JIS -> CP932,
// EUC-KR -> CP949, ISO-8859-1/ASCII -> windows-1252), GMime's mapping otherwise.
std::string iconv_charset_name(std::string_view declared);

// Strict conversion: nothing when the charset is unknown or the bytes are not
// valid in it. A sequence cut off at the very end becomes U+FFFD when
// `allow_cut_end`, else the conversion fails.
std::optional<std::string> convert_to_utf8(std::string_view bytes, std::string_view charset,
                                           bool allow_cut_end = true);

// Always valid UTF-8: the declared charset when the bytes convert cleanly (for
// "us-ascii" and unlabelled text, UTF-8 first), else UTF-8, GB18030 and
// windows-1252 in turn, else the bytes with invalid sequences replaced.
std::string decode_text(std::string_view bytes, std::string_view declared_charset);

}  // namespace velmo::mail
