// The secret store: passwords, tokens and API keys, kept out of the database in
// `secrets.json` in the data directory. Member names stay readable; values are
// sealed with the store key (security/store_key.hpp). Values written by older
// versions as plain text are read as they are and sealed by the next write.
//
// Readers read the file afresh and take no lock; writers serialise on the store
// lock and replace the file atomically (owner-only, from creation on).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::security {

std::optional<std::string> get_secret(std::string_view key);
// Stores the value; an empty value deletes the key. Throws on write errors
// (the old file then stays in place).
void set_secret(std::string_view key, std::string_view value);
bool has_secret(std::string_view key);
std::vector<std::string> secret_keys();

}  // namespace velmo::security
