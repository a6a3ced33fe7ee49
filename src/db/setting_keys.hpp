// The user preferences of the settings page, one row per key: its kind, its
// default, and for keys with a closed set of values the check and the message
// a refused value gets. The settings route validates and answers from these
// rows and every reader takes its default from here, so a key's default and
// rules live in one place.
#pragma once
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmo::db {

enum class SettingKind {
  integer,  // within [min, max]
  text,     // passes `check` when there is one
  boolean,
  flags,    // an object of booleans over NOTIFY_FLAG_NAMES; unknown names are dropped
};

struct SettingKey {
  const char* key;
  SettingKind kind;
  Json def;                                 // for flags: see read_setting
  long long min = 0, max = 0;               // integer keys
  bool (*check)(std::string_view) = nullptr;  // text keys with a closed set of values
  const char* message = nullptr;            // the refusal of a value that fails `check`
};

// The notification types `notify_types` switches, each on by default.
inline constexpr const char* NOTIFY_FLAG_NAMES[] = {"new_mail", "ai_draft", "digest", "account_error"};

// Every key of the settings page, in the order the page answers them.
const std::vector<SettingKey>& setting_keys();
// The row of a key; nullptr for a key that is not on the page.
const SettingKey* find_setting_key(std::string_view key);

// The stored value of a page key, or its default. A flags key answers every
// known flag, stored ones over the defaults.
Json read_setting(std::string_view key);

}  // namespace velmo::db
