// The address book that fills itself: every stored incoming message adds its
// sender and every sent message its recipients, counted and time-stamped per
// account; the user adds, edits and groups contacts by hand. Rows are kept per
// account (null: added by hand) and shown aggregated per address, so one
// address is one contact however many accounts met it. Group membership is by
// address; a member without any contact row is invisible and cleaned up.
//
// Collection is on unless the setting `contacts_auto_collect` is stored as
// false. A first sighting of one address on two threads at once may collide on
// the unique index; the loser counts its sighting as an update.
//
// Any thread; each call uses the calling thread's database connection.
// Failures: velmo::Error with kind invalid_input, not_found or conflict and the
// user's message (the constants below).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::contacts {

inline constexpr const char* CONTACT_NOT_FOUND = "联系人不存在";
inline constexpr const char* EMAIL_INVALID = "邮箱地址不合法";
inline constexpr const char* EMAIL_EXISTS = "该地址已在通讯录中";
inline constexpr const char* GROUP_NOT_FOUND = "联系组不存在";
inline constexpr const char* GROUP_NAME_EMPTY = "组名不能为空";
inline constexpr const char* GROUP_NAME_TAKEN = "同名联系组已存在";

// Where a row came from. Only the user's own rows make an address one the
// user trusts (compose/trust.hpp); the others are for display.
inline constexpr const char* SOURCE_USER = "user";            // added or edited by hand
inline constexpr const char* SOURCE_COLLECTED = "collected";  // seen in mail
inline constexpr const char* SOURCE_AGENT = "agent";          // written by the agent's tools
inline constexpr const char* SOURCE_API = "api";              // written by a run an API key started
// The list filters of the contacts page: what was collected, and what was
// written deliberately (by the user, the agent or a key).
inline constexpr const char* VIEW_AUTO = "auto";
inline constexpr const char* VIEW_MANUAL = "manual";

struct ContactRow {
  long long id = 0;
  std::optional<long long> account_id;
  std::string email, name, phone, notes, source;
  long long use_count = 0;
  std::optional<std::string> last_seen_at;
  std::string created_at;
};

// One address over all its rows: the smallest id, the greatest name, phone and
// notes (a non-empty value wins), the distinct sources, the summed count, the
// latest sighting and the earliest creation.
struct Contact {
  long long id = 0;
  std::string email, name, phone, notes;
  std::vector<std::string> sources;
  long long use_count = 0;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  long long account_rows = 0;
};

struct ContactCounts {
  long long all = 0, auto_collected = 0, manual = 0, ungrouped = 0;
};

struct Suggestion {
  std::string email, name;
  long long use_count = 0;
};

struct ContactGroup {
  long long id = 0;
  std::string name, created_at;
  std::vector<std::string> members;  // addresses that still have a contact row, sorted
};

struct ContactListQuery {
  std::string q;       // substring of an address or a name (ASCII case folded)
  std::string source;  // VIEW_AUTO, VIEW_MANUAL; anything else: no filter
  std::optional<long long> group_id;
  bool ungrouped = false;
  int limit = 200;  // clamped to 1..500
};

struct ContactPatch {
  std::optional<std::string> name, email, phone, notes;
};

// Trimmed and in lower case.
std::string normalize_email(std::string_view email);
// Something@something.something with no white space and one "@".
bool is_valid_email(std::string_view normalized);

// One sighting of an address by an account (none: the global row). Invalid
// addresses are ignored; a manual row keeps its name.
void upsert_contact(std::string_view email, std::string_view name, std::optional<long long> account_id);
bool auto_collect_enabled();
// Whether an address is worth suggesting: not one of the user's own accounts,
// not a machine sender (noreply, no-reply, donotreply, mailer-daemon and the
// like, with or without a +tag).
bool worth_collecting(std::string_view email);
// Mail from a mailing list or bulk mail (`list_mail`) names no correspondent.
void collect_sender(std::string_view sender_email, std::string_view sender_name, long long account_id,
                    bool list_mail = false);
// A To, Cc or Bcc list of a sent message; the number of non-empty pieces handled.
int collect_addresses(std::string_view raw, long long account_id);
// The distinct addresses of a list, normalised, in first-seen order (no validity test).
std::vector<std::string> extract_addresses(std::string_view raw);

std::vector<Suggestion> suggest(std::string_view q, int limit);  // limit clamped to 1..20
std::vector<Contact> list_contacts_agg(const ContactListQuery& query);
ContactCounts view_counts();
std::vector<ContactRow> contact_rows(std::string_view email);  // the global row first, then by account

Contact get_contact(long long contact_id);  // the aggregate of that row's address
Contact aggregate_of(std::string_view email);
// `source`: who writes (SOURCE_USER, SOURCE_AGENT or SOURCE_API). An edit
// marks every row of the address with it, so an address the agent renamed is
// no longer one the user vouched for.
ContactRow create_contact(std::string_view email, std::string_view name, std::string_view phone,
                          std::string_view notes, std::string_view source = SOURCE_USER);
Contact update_contact(long long contact_id, const ContactPatch& patch, std::string_view source = SOURCE_USER);
void delete_contact(long long contact_id);

std::vector<ContactGroup> list_groups();
ContactGroup create_group(std::string_view name);
ContactGroup rename_group(long long group_id, std::string_view name);
void delete_group(long long group_id);
int add_members(long long group_id, const std::vector<std::string>& emails);
int remove_members(long long group_id, const std::vector<std::string>& emails);
// Removes members whose address has no contact row left; the number removed.
int cleanup_members();

}  // namespace velmo::contacts
