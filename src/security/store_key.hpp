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
// The existing key, or a new one stored where it will be found again. Throws
// when it can be stored nowhere.
std::string find_or_create_store_key(const std::filesystem::path& data_dir);

}  // namespace velmo::security
