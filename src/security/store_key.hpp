// The key that protects the values of the secrets file. It lives in the
// desktop's credential store (the Secret Service) when one answers; otherwise in
// the owner-only file `secrets.key` in the data directory. Nothing is cached: a
// reader asks each time (a file read or one D-Bus call).
#pragma once
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace velmo::security
