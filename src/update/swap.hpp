// Putting a verified download in place of the running executable, and the
// launcher's completion of an update interrupted by the end of the process.
//
// A running executable may be renamed but not overwritten. The new file is
// first copied beside the executable (".tmp", with the executable's permission
// bits), the executable is kept as ".old" and the copy then takes its path in
// one rename. The old process keeps running its image; the next start runs the
// new file. At no point is the executable's path left empty: ".old" is a hard
// link where the file system allows one, and on any failure it is put back.
#pragma once
#include <filesystem>
#include <string>

namespace velmo::update {

// The download's fixed place: update/velmo.new in the data directory. Nothing
// from the release feed takes part in naming it.
std::filesystem::path download_path();

// Swaps `new_file` in for `exe`; throws std::runtime_error (with the running
// version intact) on failure. On success the downloaded file is deleted.
void swap_in_new(const std::filesystem::path& exe, const std::filesystem::path& new_file);

// Called by the launcher before the service is built. Deletes the ".old" file
// of the last update, settles a finished update, and completes (digest checked
// first) or cleans up an update whose process died half way. Never throws,
// never waits on the network.
void finish_pending_swap();
// The same for an executable at `exe` of `channel` (tests use a file of their own).
void finish_pending_swap(const std::filesystem::path& exe, const std::string& channel);

}  // namespace velmo::update
