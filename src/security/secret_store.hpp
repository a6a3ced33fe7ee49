// The secret store: passwords, tokens and API keys, kept out of the database in
// `secrets.json` in the data directory. Member names stay readable; values are
// sealed with the store key (security/store_key.hpp). Values written by older
// versions as plain text are read as they are and sealed by the next write.
//
// Readers read the file afresh and take no lock; writers serialise on the store
// lock and replace the file atomically (owner-only, from creation on).
//
// A new store key is never made while the file holds values sealed under
// another one: when that key cannot be found (no key file and the keyring not
// reachable at the moment), reads of sealed values and writes of new values
// throw KeyUnavailable and the file stays as it is. Deleting needs no key.
// A key file that exists but cannot be used is kept aside together with a copy
// of the secrets it sealed (secrets.key.corrupt-<t>, secrets.json.corrupt-key-<t>).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmo::security {

// The key that sealed the stored values cannot be reached right now (the
// keyring is a peer that failed); nothing was lost and nothing was written.
class KeyUnavailable : public Error {
 public:
  // `locked`: the key is protected by a passphrase not entered since the start.
  explicit KeyUnavailable(bool locked = false);
};

// The value, or nothing when there is none. Throws KeyUnavailable when the
// value exists but its key cannot be reached.
std::optional<std::string> get_secret(std::string_view key);
// Stores the value; an empty value deletes the key. Throws on write errors
// (the old file then stays in place) and KeyUnavailable (see above).
void set_secret(std::string_view key, std::string_view value);
// True when a value is stored, even one whose key cannot be reached now.
bool has_secret(std::string_view key);
std::vector<std::string> secret_keys();

}  // namespace velmo::security
