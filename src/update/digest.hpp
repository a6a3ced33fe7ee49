// SHA-256 checks of downloaded files against a published "sha256:<hex>" digest.
// A file whose digest is missing or differs is never put in place.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::update {

// Lower-case hexadecimal SHA-256 of the file, read in 1 MiB blocks; nothing
// when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

// Nothing when the file matches `digest`, else the user-facing reason:
// "缺少校验和，拒绝落位" when the digest is absent or does not start with
// "sha256:" (exactly, lower case), "SHA256 校验不匹配" when it differs. The hex
// part is compared trimmed and case-insensitively.
std::optional<std::string> verify_digest(const std::filesystem::path& path, const std::string& digest);

}  // namespace velmo::update
