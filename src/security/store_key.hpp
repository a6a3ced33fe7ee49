// The key that protects the values of the secrets file. It lives in one of
// three places:
//  - the desktop's credential store (the Secret Service) when one answers;
//  - otherwise the owner-only file `secrets.key` in the data directory, which
//    keeps other users out but not whoever gets a copy of the directory (the
//    key travels with the secrets it protects);
//  - or, when the user chose a passphrase, nowhere: `secrets.passphrase` holds
//    the key sealed with a key derived from the passphrase (scrypt), and the
//    service keeps the unsealed key in memory from the moment the user enters
//    the passphrase until it exits. Until then the store is locked: reads of
//    sealed values throw KeyUnavailable and nothing is rewritten.
// Apart from the unlocked passphrase key nothing is cached: a reader asks each
// time (a file read or one D-Bus call).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::security {

// The existing store key for this data directory, if there is one.
std::optional<std::string> find_store_key(const std::filesystem::path& data_dir);
// True when a key file exists, usable or not.
bool store_key_file_exists(const std::filesystem::path& data_dir);
// Moves an unusable key file aside (secrets.key.corrupt-<stamp>) and returns
// the stamp, or nothing when there was no file to move.
std::optional<std::string> set_aside_key_file(const std::filesystem::path& data_dir);
// A new key, stored where it will be found again. Throws when it can be stored
// nowhere. Callers make sure no sealed value depends on an older key.
std::string create_store_key(const std::filesystem::path& data_dir);

enum class StoreKeyPlace { none, keyring, key_file, passphrase };
struct StoreKeyState {
  StoreKeyPlace place = StoreKeyPlace::none;
  bool locked = false;              // passphrase chosen, not entered since the start
  std::filesystem::path key_file;   // where the key file is (or would be)
};
StoreKeyState store_key_state(const std::filesystem::path& data_dir);

// Protects the current key with `passphrase` and removes it from the key file
// and the keyring; the key itself stays the same, so no stored value is
// rewritten and none can be lost. Throws KeyUnavailable when the current key
// cannot be reached, Error(invalid_input) for a passphrase under 8 characters.
void set_store_passphrase(const std::filesystem::path& data_dir, std::string_view passphrase);
// Unlocks the store for this process; false when the passphrase is wrong.
bool unlock_store(const std::filesystem::path& data_dir, std::string_view passphrase);
// Forgets the unlocked key, as the end of the process does.
void lock_store(const std::filesystem::path& data_dir);
// Puts the (unlocked) key back into the keyring or the key file and forgets the
// passphrase. Throws KeyUnavailable while the store is locked.
void clear_store_passphrase(const std::filesystem::path& data_dir);

}  // namespace velmo::security
