// Charset conversion with iconv (glibc) and GMime's charset name table.
#include "mail/charset.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>

#include "util/text.hpp"

namespace velmo::mail {
namespace {

// Turns text bytes with a good, wrong or absent charset label into UTF-8. decode_text normalises
// the label through iconv_charset_name, decides how far to believe it, then tries strict
// conversions until one succeeds. convert_to_utf8 makes one such attempt and reports failure as an
// empty optional. The iconv descriptor lives for one attempt, so no conversion state is shared
// between calls; its holder must not be copied, as both copies would close the same descriptor.
struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(const char* from) : cd(iconv_open("UTF-8", from)) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

bool _is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string iconv_charset_name(std::string_view declared) {
  std::string name = text::lower_ascii(text::trim(declared));
  // The size check keeps a lone quote from matching as both ends, where size() - 2 would wrap
  // around.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936" || name == "euc-cn" ||
      name == "x-euc-cn" || name == "gb_2312-80" || name == "csgb2312" || name == "gb18030" || name == "chinese") {
    return "GB18030";
  }
  if (name == "big5" || name == "big-5" || name == "cn-big5" || name == "x-x-big5" || name == "csbig5" ||
      name == "cp950") {
    return "CP950";
  }
  if (name == "big5-hkscs" || name == "big5hkscs") return "BIG5-HKSCS";
  if (name == "shift_jis" || name == "shift-jis" || name == "sjis" || name == "x-sjis" || name == "ms_kanji" ||
      name == "cp932" || name == "windows-31j") {
    return "CP932";
  }
  if (name == "euc-kr" || name == "ks_c_5601-1987" || name == "ks_c_5601" || name == "cp949" || name == "uhc") {
    return "CP949";
  }
  if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "latin-1" || name == "us-ascii" ||
      name == "ascii" || name == "ansi_x3.4-1968" || name == "cp1252") {
    return "WINDOWS-1252";
  }
  // The exact spelling matters: convert_to_utf8 and decode_text compare the result with "UTF-8",
  // and decode_text also with "WINDOWS-1252".
  if (name == "utf8" || name == "utf-8") return "UTF-8";
  if (name.empty()) return {};
  const char* mapped = g_mime_charset_iconv_name(name.c_str());
  return mapped ? mapped : name;
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, std::string_view charset, bool allow_cut_end) {
  std::string name = iconv_charset_name(charset);
  if (name.empty()) return std::nullopt;
  if (name == "UTF-8") {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    return std::nullopt;
  }
  IconvHandle h(name.c_str());
  if (!h.ok()) return std::nullopt;
  std::string out;
  // A first guess, not a limit: 10 input bytes get 36, and E2BIG doubles the buffer.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t used = 0;
  for (;;) {
    // Recomputed on each pass, since a resize may have moved the buffer.
    char* dst = out.data() + used;
    size_t out_left = out.size() - used;
    // iconv advances `in` and lowers `in_left` itself, so a later pass resumes where this one
    // stopped. Empty input passes a null pointer and goes straight on to the flush.
    size_t rc = iconv(h.cd, in_left ? &in : nullptr, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // Flush the shift state (ISO-2022-JP and friends).
        dst = out.data() + used;
        out_left = out.size() - used;
        // The flush runs once and is not retried on E2BIG, so room is made beforehand.
        if (out_left < 16) {
          out.resize(out.size() + 16);
          dst = out.data() + used;
          out_left = out.size() - used;
        }
        iconv(h.cd, nullptr, nullptr, &dst, &out_left);
        used = out.size() - out_left;
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (errno == EINVAL && allow_cut_end) {  // cut off at the end
      // The unused tail must go first, or U+FFFD would land behind the padding: with 9 of 36 bytes
      // used, the result is 9 + 3 = 12 bytes.
      out.resize(used);
      out += "\xEF\xBF\xBD";
      used = out.size();
      break;
    }
    return std::nullopt;  // EILSEQ: not this charset
  }
  out.resize(used);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view declared_charset) {
  std::string declared = iconv_charset_name(declared_charset);
  // Labels that say little: the text is taken as UTF-8 when it is valid UTF-8.
  // (ASCII bytes alone prove nothing for ISO-2022-JP, UTF-7 or UTF-16.)
  bool weak_label = declared.empty() || declared == "WINDOWS-1252" || declared == "UTF-8";
  // UTF-8 has to be tested before the label, because windows-1252 accepts nearly any bytes: E2 82
  // AC labelled "us-ascii" becomes one euro sign here, but would become three characters as
  // windows-1252.
  if (weak_label && (_is_ascii(bytes) || text::is_valid_utf8(bytes))) return text::to_valid_utf8(bytes);
  if (!declared.empty()) {
    // A declared charset may end in a cut sequence (the default); the guesses below pass false and
    // must fit to the last byte.
    if (auto out = convert_to_utf8(bytes, declared_charset)) return text::to_valid_utf8(*out);
  }
  // Ordered from strict to lenient: windows-1252 rejects very little, so placed earlier it would
  // hide the others.
  for (const char* guess : {"utf-8", "gb18030", "windows-1252"}) {
    if (auto out = convert_to_utf8(bytes, guess, false)) return text::to_valid_utf8(*out);
  }
  return text::to_valid_utf8(bytes);
}

}  // namespace velmo::mail
