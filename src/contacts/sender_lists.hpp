// The user's sender lists: the whitelist (mail always stays in the inbox and
// never goes to the AI), the blacklist (mail is archived at once and never goes
// to the AI) and the image-trust list (remote images are shown without asking).
//
// An entry is a pattern, stored trimmed and in lower case: "@" followed by a
// domain matches every address at exactly that domain (not its subdomains);
// any other pattern is one exact address. A pattern is on at most one list:
// adding it to another list moves it there. Every caller (the new-mail
// pipeline, the email view, the routes, the agent) goes through these
// operations, so there is one matching rule.
//
// Any thread; each call uses the calling thread's database connection.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmo::contacts {

inline constexpr std::string_view LIST_WHITELIST = "whitelist";
inline constexpr std::string_view LIST_BLACKLIST = "blacklist";
inline constexpr std::string_view LIST_IMAGE_TRUST = "image_trust";

inline constexpr const char* LIST_TYPE_INVALID = "list_type 需为 whitelist/blacklist/image_trust";
inline constexpr const char* PATTERN_INVALID = "请填写邮箱地址或以 @ 开头的域名";

// Every stored pattern, trimmed and in lower case, grouped by list.
struct SenderLists {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
  std::vector<std::string> image_trust;
};
SenderLists get_sender_lists();

// Whether `pattern` names the sender: both are compared trimmed and in lower
// case; an empty sender or pattern matches nothing. A domain pattern matches
// when the sender ends with it ("@" included) or the part after the sender's
// last "@" equals the domain.
bool sender_matches(std::string_view sender_email, std::string_view pattern);

// LIST_WHITELIST or LIST_BLACKLIST for the first list holding a matching
// pattern, every whitelist pattern checked before any blacklist pattern; none
// when neither matches. The image-trust list is not consulted.
std::optional<std::string_view> match_sender_list(std::string_view sender_email, const SenderLists& lists);

// Whether remote images in mail from this sender are shown without asking.
bool is_image_trusted(std::string_view sender_email);

struct SenderListAdd {
  long long id = 0;
  bool moved = false;  // the pattern was on another list and now is on this one
};

// Adds `pattern` to the list `list_type`, or moves it there from another list;
// a pattern already on this list keeps its entry. Throws ArgumentError
// with LIST_TYPE_INVALID for an unknown list, PATTERN_INVALID for a pattern
// that is empty or has no "@".
SenderListAdd add_sender_list_entry(std::string_view pattern, std::string_view list_type);

// Removes an entry; a missing id is not an error.
void delete_sender_list_entry(long long entry_id);

// Every entry (`id`, `pattern`, `list_type`, `created_at` as stored), newest first.
Json list_sender_list_entries();

}  // namespace velmo::contacts
