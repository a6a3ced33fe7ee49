// Files only this user may read (the access token, the launch page). They are
// written under a fresh random name that must not exist yet and is never
// followed if it is a link, then renamed over the target: another account that
// can write to the directory cannot plant a link that redirects the write, and
// a reader never sees half a file.
#pragma once
#include <filesystem>
#include <string_view>

namespace velmo::security {

// Writes `data` to `path` with mode 0600. Throws std::system_error.
void write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace velmo::security
