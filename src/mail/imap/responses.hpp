// Typed IMAP responses (RFC 3501 §7, RFC 9051 §7): one record per kind the
// client uses, in a std::variant; anything else is kept as OtherResponse.
// parse_response takes one complete response as framed by ResponseFramer.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::mail::imap {

enum class Status { ok, no, bad, preauth, bye };

std::string_view status_name(Status s);

// A set of UIDs as the server writes it ("4,7:9"), expanded.
using UidList = std::vector<uint64_t>;

// A response code in brackets, e.g. [UIDVALIDITY 3857529045].
struct ResponseCode {
  std::string name;  // upper-cased: "UIDVALIDITY", "COPYUID", ...
  std::string raw;   // the arguments as written
  std::optional<uint64_t> number;    // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
  std::vector<std::string> atoms;    // CAPABILITY, PERMANENTFLAGS
  // COPYUID (RFC 4315 §3): validity, source UIDs, destination UIDs.
  // APPENDUID: validity and the new UIDs (in `destination`).
  std::optional<uint64_t> uidvalidity;
  UidList source;
  UidList destination;
};

// Tagged, or untagged OK/NO/BAD/PREAUTH/BYE (tag empty).
struct StatusResponse {
  std::string tag;
  Status status = Status::ok;
  std::optional<ResponseCode> code;
  std::string text;
};

struct ContinuationResponse {
  std::string text;
};

struct CapabilityResponse {
  std::vector<std::string> capabilities;  // upper-cased
};

struct ListResponse {
  std::vector<std::string> flags;  // as the server sent them
  std::string delimiter;           // empty for NIL
  std::string name;                // the wire name (modified UTF-7)
};

// Answer to STATUS (not a status response).
struct MailboxStatusResponse {
  std::string name;
  std::map<std::string, uint64_t> items;  // upper-cased item names
};

struct SearchResponse {
  std::vector<uint64_t> numbers;
};

struct FlagsResponse {
  std::vector<std::string> flags;
};

// "* n EXISTS", "* n RECENT", "* n EXPUNGE"
struct CountResponse {
  std::string kind;  // upper-cased
  uint64_t number = 0;
};

struct FetchResponse {
  uint64_t sequence = 0;
  std::optional<uint64_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> body;  // BODY[] (or RFC822)
  std::optional<std::string> header;  // a BODY[HEADER...] section: header lines only
  std::optional<uint64_t> size;     // RFC822.SIZE
  // Set when the body was larger than a message may be: `body` then holds only
  // its first bytes (see FrameLimits), and this is the size the server announced.
  std::optional<uint64_t> truncated_from;
};

struct IdResponse {
  std::vector<std::pair<std::string, std::string>> fields;  // empty for NIL
};

struct OtherResponse {
  std::string name;
  std::string text;
};

using Response = std::variant<StatusResponse, ContinuationResponse, CapabilityResponse, ListResponse,
                              MailboxStatusResponse, SearchResponse, FlagsResponse, CountResponse, FetchResponse,
                              IdResponse, OtherResponse>;

// Throws ImapProtocolError on malformed input.
Response parse_response(std::string_view text);

// Expands a UID set ("1:3,7"); at most `limit` numbers. Nothing when malformed
// or too large.
std::optional<UidList> expand_uid_set(std::string_view set, size_t limit = 100000);

}  // namespace velmo::mail::imap
