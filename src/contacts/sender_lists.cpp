// The sender lists in the `sender_lists` table and the one matching rule.
#include "contacts/sender_lists.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::contacts {
namespace {

// Keeps address and domain patterns in one table, each row assigned to the whitelist, the
// blacklist or image trust, and tests senders against them. `get_sender_lists` loads a snapshot
// that `match_sender_list` can apply to many senders without touching the database, while
// `is_image_trusted` queries on each call. Both end in `_matches`, which expects its two arguments
// already passed through this function. Adding a pattern that is already stored moves its row to
// the new list instead of making a second one.
std::string _normalized(std::string_view s) { return text::lower_ascii(text::trim(s)); }

bool _known_list(std::string_view list_type) {
  return list_type == LIST_WHITELIST || list_type == LIST_BLACKLIST || list_type == LIST_IMAGE_TRUST;
}

// `sender` and `pattern` already trimmed and in lower case.
bool _matches(std::string_view sender, std::string_view pattern) {
  // Without this an empty pattern would reach `front()`, which is undefined on an empty view.
  if (sender.empty() || pattern.empty()) return false;
  if (pattern.front() != '@') return sender == pattern;
  if (sender.ends_with(pattern)) return true;
  size_t at = sender.rfind('@');
  return at != std::string_view::npos && sender.substr(at + 1) == pattern.substr(1);
}

bool _any_matches(std::string_view sender, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (_matches(sender, p)) return true;
  }
  return false;
}

}  // namespace

// Patterns are normalised again on loading, as `_matches` requires. Rows of an unknown type are
// left out.
SenderLists get_sender_lists() {
  SenderLists lists;
  for (const auto& row : db::get_conn().all("SELECT pattern, list_type FROM sender_lists ORDER BY id")) {
    std::string pattern = _normalized(row.text("pattern"));
    std::string type = row.text("list_type");
    if (type == LIST_WHITELIST) {
      lists.whitelist.push_back(std::move(pattern));
    } else if (type == LIST_BLACKLIST) {
      lists.blacklist.push_back(std::move(pattern));
    } else if (type == LIST_IMAGE_TRUST) {
      lists.image_trust.push_back(std::move(pattern));
    }
  }
  return lists;
}

bool sender_matches(std::string_view sender_email, std::string_view pattern) {
  return _matches(_normalized(sender_email), _normalized(pattern));
}

std::optional<std::string_view> match_sender_list(std::string_view sender_email, const SenderLists& lists) {
  std::string sender = _normalized(sender_email);
  if (_any_matches(sender, lists.whitelist)) return LIST_WHITELIST;
  if (_any_matches(sender, lists.blacklist)) return LIST_BLACKLIST;
  return std::nullopt;
}

bool is_image_trusted(std::string_view sender_email) {
  std::string sender = _normalized(sender_email);
  // Spares the query for an address that can match nothing.
  if (sender.empty()) return false;
  for (const auto& row : db::get_conn().all("SELECT pattern FROM sender_lists WHERE list_type = ?",
                                            {LIST_IMAGE_TRUST})) {
    if (_matches(sender, _normalized(row.text("pattern")))) return true;
  }
  return false;
}

// Throws on an unknown list or a pattern without "@"; a bare "x.org" is refused, "@x.org"
// accepted.
SenderListAdd add_sender_list_entry(std::string_view pattern_in, std::string_view list_type) {
  if (!_known_list(list_type)) throw ArgumentError(LIST_TYPE_INVALID);
  std::string pattern = _normalized(pattern_in);
  if (pattern.empty() || pattern.find('@') == std::string::npos) throw ArgumentError(PATTERN_INVALID);

  // One transaction, so that two adds of the same pattern cannot both insert.
  return db::tx([&](db::Connection& c) {
    auto row = c.one("SELECT id, list_type FROM sender_lists WHERE pattern = ?", {pattern});
    if (!row) {
      c.run("INSERT INTO sender_lists(pattern, list_type) VALUES(?, ?)", {pattern, list_type});
      return SenderListAdd{.id = c.last_insert_id()};
    }
    long long id = row->integer("id");
    // Already on the wanted list: nothing is written, and the existing id is returned.
    if (row->text("list_type") == list_type) return SenderListAdd{.id = id};
    // The row keeps its id and `created_at`, so a moved entry stays where it was in the listing.
    c.run("UPDATE sender_lists SET list_type = ? WHERE id = ?", {list_type, id});
    return SenderListAdd{.id = id, .moved = true};
  });
}

// An unknown id deletes nothing and raises no error.
void delete_sender_list_entry(long long entry_id) {
  db::get_conn().run("DELETE FROM sender_lists WHERE id = ?", {entry_id});
}

Json list_sender_list_entries() {
  Json entries = Json::array();
  // The id settles the order of entries with the same `created_at`.
  for (const auto& row : db::get_conn().all("SELECT id, pattern, list_type, created_at FROM sender_lists "
                                            "ORDER BY created_at DESC, id DESC")) {
    entries.push_back(Json{{"id", row.integer("id")},
                           {"pattern", row.text("pattern")},
                           {"list_type", row.text("list_type")},
                           {"created_at", row.text("created_at")}});
  }
  return entries;
}

}  // namespace velmo::contacts
