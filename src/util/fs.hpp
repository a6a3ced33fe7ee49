// File helpers: whole-file reads and atomic, owner-only writes.
#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::fsutil {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to `path` through a temporary file beside it (created with
// `mode`, fsynced) and one rename, so readers see the old or the new file, never
// a partial one. Throws std::system_error on failure; the old file then stays.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                       const std::string& tmp_suffix = ".tmp");

// Opens `path` for writing (created owner-only; truncated, or appended to),
// never through a symbolic link: a link put where Velmo writes would send the
// write into another file. nullptr with errno set when it cannot be opened.
std::FILE* open_for_write(const std::filesystem::path& path, bool append = false);

// Takes group and other permissions away from `path` and, for a directory,
// everything below it (links are not followed, other users' files are left
// alone). Installs made before files were kept private are tightened this way.
void make_private(const std::filesystem::path& path);

}  // namespace velmo::fsutil
