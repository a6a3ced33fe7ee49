// Parsing of complete responses into typed records.
#include "mail/imap/responses.hpp"

#include <algorithm>

#include "mail/imap/errors.hpp"
#include "mail/imap/lexer.hpp"
#include "util/text.hpp"

namespace velmo::mail::imap {
namespace {

std::string _upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, independent of the locale, so other bytes pass through
    // untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::optional<Status> _status_word(std::string_view word) {
  std::string w = _upper(word);
  if (w == "OK") return Status::ok;
  if (w == "NO") return Status::no;
  if (w == "BAD") return Status::bad;
  if (w == "PREAUTH") return Status::preauth;
  if (w == "BYE") return Status::bye;
  return std::nullopt;
}

std::vector<std::string> _words(std::string_view s) {
  std::vector<std::string> out;
  for (auto& w : text::split(s, ' ')) {
    if (!w.empty()) out.push_back(_upper(w));
  }
  return out;
}

ResponseCode _parse_code(std::string_view inside) {
  ResponseCode code;
  auto sp = inside.find(' ');
  // Without a space sp is npos and the whole text becomes the name, with raw left empty.
  code.name = _upper(inside.substr(0, sp));
  code.raw = sp == std::string_view::npos ? "" : std::string(text::trim(inside.substr(sp + 1)));
  const std::string& n = code.name;
  if (n == "UIDVALIDITY" || n == "UIDNEXT" || n == "UNSEEN" || n == "HIGHESTMODSEQ") {
    code.number = parse_number(code.raw);
  } else if (n == "CAPABILITY") {
    code.atoms = _words(code.raw);
  } else if (n == "PERMANENTFLAGS") {
    // An unreadable flag list leaves atoms empty but keeps the code, so the status response around
    // it is still delivered.
    try {
      Lexer lx(code.raw);
      Value v = lx.value();
      for (auto& item : v.items) code.atoms.push_back(item.text);
    } catch (const ImapProtocolError&) {
    }
  } else if (n == "COPYUID" || n == "APPENDUID") {
    auto parts = text::split(code.raw, ' ');
    // COPYUID carries validity, source and destination, APPENDUID no source. "COPYUID 7 4,9:10
    // 21:23" gives validity 7, source 4, 9, 10 and destination 21, 22, 23.
    size_t want = n == "COPYUID" ? 3 : 2;
    if (parts.size() == want) {
      code.uidvalidity = parse_number(parts[0]);
      if (want == 3) {
        // Each set is stored on its own: one that is malformed or over the limit leaves just its
        // list empty. The two lists may therefore differ in length, which matters before pairing
        // them by index.
        if (auto src = expand_uid_set(parts[1])) code.source = *src;
        if (auto dst = expand_uid_set(parts[2])) code.destination = *dst;
      } else if (auto dst = expand_uid_set(parts[1])) {
        code.destination = *dst;
      }
    }
  }
  return code;
}

// resp-text: an optional [code] and free text.
void _parse_resp_text(std::string_view rest, StatusResponse& out) {
  rest = text::trim(rest);
  if (rest.starts_with("[")) {
    // Looks for the closing bracket outside quotes, so the code in [X "a]b"] is not cut at the
    // inner one. Within quotes a backslash hides the character after it.
    size_t i = 1;
    bool quoted = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && c == ']') break;
    }
    // If the bracket is never closed there is no code, and the whole remainder is kept as text.
    if (i < rest.size()) {
      out.code = _parse_code(rest.substr(1, i - 1));
      rest = text::trim(rest.substr(i + 1));
    }
  }
  out.text = text::to_valid_utf8(rest);
}

std::vector<std::string> _atom_list(const Value& v) {
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    if (!item.is_list()) out.push_back(item.text);
  }
  return out;
}

uint64_t _value_number(const Lexer& lx, const Value& v) {
  // Only a bare atom counts as a number; a quoted "12" is refused.
  auto n = v.is_atom() ? parse_number(v.text) : std::nullopt;
  if (!n) lx.fail("number expected");
  return *n;
}

FetchResponse _parse_fetch(Lexer& lx, uint64_t seq) {
  FetchResponse out;
  out.sequence = seq;
  lx.expect_space();
  Value list = lx.value();
  if (!list.is_list()) lx.fail("FETCH list expected");
  // Items alternate between name and value. The bound i + 1 keeps an odd list from being read past
  // its end, and the check after the loop then rejects it.
  for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
    const Value& key = list.items[i];
    // Not const, so that a large body can be moved out of the list instead of copied.
    Value& val = list.items[i + 1];
    if (!key.is_atom()) lx.fail("FETCH item name expected");
    std::string name = _upper(key.text);
    if (name == "UID") {
      out.uid = _value_number(lx, val);
    } else if (name == "FLAGS") {
      if (!val.is_list()) lx.fail("FLAGS list expected");
      out.flags = _atom_list(val);
    } else if (name == "RFC822.SIZE") {
      out.size = _value_number(lx, val);
    } else if (name == "BODY[]" || name == "RFC822" || name == "BINARY[]") {
      if (val.is_list()) lx.fail("message body expected");
      // NIL has empty text, so body is then set to an empty string, which differs from a response
      // that had no body item.
      out.body = std::move(val.text);
    } else if (name.rfind("BODY[HEADER", 0) == 0) {
      if (val.is_list()) lx.fail("header section expected");
      out.header = std::move(val.text);
    }
  }
  if (list.items.size() % 2 != 0) lx.fail("odd FETCH item list");
  return out;
}

Response _parse_untagged(std::string_view body) {
  Lexer lx(body);
  if (!lx.at_end() && lx.peek() >= '0' && lx.peek() <= '9') {
    uint64_t n = lx.number();
    lx.expect_space();
    std::string kind = _upper(lx.atom());
    if (kind == "FETCH") return _parse_fetch(lx, n);
    if (kind.empty()) lx.fail("response name expected");
    // Any other word after a number ends up here, so users of CountResponse must check kind.
    return CountResponse{kind, n};
  }
  std::string name = _upper(lx.atom());
  if (name.empty()) lx.fail("response name expected");
  // Tested before the other names; the tag stays empty, which marks the response as untagged.
  if (auto st = _status_word(name)) {
    StatusResponse out;
    out.status = *st;
    _parse_resp_text(lx.rest(), out);
    return out;
  }
  if (name == "CAPABILITY") return CapabilityResponse{_words(lx.rest())};
  if (name == "LIST" || name == "LSUB" || name == "XLIST") {
    ListResponse out;
    lx.expect_space();
    Value flags = lx.value();
    if (!flags.is_list()) lx.fail("LIST flags expected");
    out.flags = _atom_list(flags);
    lx.expect_space();
    Value delim = lx.value();
    if (delim.is_list()) lx.fail("LIST delimiter expected");
    out.delimiter = delim.text;
    lx.expect_space();
    out.name = lx.astring();
    return out;
  }
  if (name == "STATUS") {
    MailboxStatusResponse out;
    lx.expect_space();
    out.name = lx.astring();
    // The result is not checked, so a list that directly follows the mailbox name is accepted too.
    lx.skip_spaces();
    Value items = lx.value();
    if (!items.is_list()) lx.fail("STATUS items expected");
    for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
      auto n = parse_number(items.items[i + 1].text);
      // A pair whose value is not a number is left out without failing the response.
      if (n && items.items[i].is_atom()) out.items[_upper(items.items[i].text)] = *n;
    }
    return out;
  }
  if (name == "SEARCH" || name == "SORT") {
    SearchResponse out;
    // The second test covers a trailing space, after which value() would fail. A bare "SEARCH"
    // gives an empty result, not an error.
    while (lx.skip_spaces() && !lx.at_end()) {
      Value v = lx.value();
      if (!v.is_atom()) continue;  // e.g. (MODSEQ 917162500) of RFC 7162
      auto n = parse_number(v.text);
      if (!n) lx.fail("number expected in SEARCH");
      out.numbers.push_back(*n);
    }
    return out;
  }
  if (name == "FLAGS") {
    lx.expect_space();
    Value v = lx.value();
    if (!v.is_list()) lx.fail("FLAGS list expected");
    return FlagsResponse{_atom_list(v)};
  }
  if (name == "ID") {
    IdResponse out;
    lx.expect_space();
    Value v = lx.value();
    // NIL has no items, so the loop does not run and fields stays empty.
    for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
      out.fields.emplace_back(text::to_valid_utf8(v.items[i].text), text::to_valid_utf8(v.items[i + 1].text));
    }
    return out;
  }
  return OtherResponse{name, std::string(text::trim(lx.rest()))};
}

}  // namespace

std::string_view status_name(Status s) {
  switch (s) {
    case Status::ok: return "OK";
    case Status::no: return "NO";
    case Status::bad: return "BAD";
    case Status::preauth: return "PREAUTH";
    case Status::bye: return "BYE";
  }
  return "?";
}

Response parse_response(std::string_view line) {
  // Comes before the tag check, which refuses "+". A lone "+" is valid and gives empty text.
  if (line.starts_with("+")) {
    return ContinuationResponse{text::to_valid_utf8(text::trim(line.substr(1)))};
  }
  if (line.starts_with("* ")) return _parse_untagged(line.substr(2));
  auto sp = line.find(' ');
  std::string_view tag = line.substr(0, sp);
  // A line without a space is rejected here, so sp + 1 below is a real position.
  bool tag_ok = !tag.empty() && sp != std::string_view::npos;
  for (char c : tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '\\' || c == '*' ||
        c == '%' || c == '+') {
      tag_ok = false;
    }
  }
  if (!tag_ok) throw ImapProtocolError("unexpected server line: " + text::to_valid_utf8(line.substr(0, 80)));
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  auto st = _status_word(rest.substr(0, sp2));
  // PREAUTH and BYE are accepted only in untagged form; a tagged line has to complete a command
  // with OK, NO or BAD.
  if (!st || *st == Status::preauth || *st == Status::bye) {
    throw ImapProtocolError("unexpected server line: " + text::to_valid_utf8(line.substr(0, 80)));
  }
  StatusResponse out;
  out.tag = std::string(tag);
  out.status = *st;
  _parse_resp_text(sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1), out);
  return out;
}

std::optional<UidList> expand_uid_set(std::string_view set, size_t limit) {
  UidList out;
  for (const auto& part : text::split(set, ',')) {
    auto colon = part.find(':');
    auto a = parse_number(std::string_view(part).substr(0, colon));
    // One bad part discards the whole set, and so does "5:*", since "*" is not a number.
    if (!a) return std::nullopt;
    uint64_t b = *a;
    if (colon != std::string::npos) {
      auto hi = parse_number(std::string_view(part).substr(colon + 1));
      if (!hi) return std::nullopt;
      b = *hi;
    }
    uint64_t lo = std::min(*a, b), hi = std::max(*a, b);
    // Checked before expanding, so a short text like "1:9000000000" cannot fill memory. With the
    // default limit "1:100000" just passes: the difference is 99999 and the count 100000.
    if (hi - lo >= limit || out.size() + (hi - lo + 1) > limit) return std::nullopt;
    // RFC 4315: a range is written low:high but stands for the UIDs in order.
    for (uint64_t u = lo; u <= hi; ++u) out.push_back(u);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velmo::mail::imap
