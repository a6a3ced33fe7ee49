// How the running copy was installed, which decides whether it may replace
// itself. Detection reads only the program's own path: no network, no writes.
//
//   "binary"  a single executable no package manager owns: downloads and swaps itself
//   "brew"    under a Homebrew cellar (a path segment "cellar", "homebrew" or
//             "linuxbrew"): the user runs Homebrew's upgrade
//   "winget"  under a winget package folder: the user runs winget's upgrade
//   "source"  a build inside its own source checkout: the developer rebuilds
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::update {

// The running executable, links resolved, as it was when first asked (the
// launcher asks before anything can rename it).
std::filesystem::path running_executable();

// The channel of an executable at `exe`; `source_root` is the checkout it was
// built from, or empty.
std::string channel_for_path(const std::filesystem::path& exe, const std::filesystem::path& source_root);

// The channel of this process, detected once.
const std::string& detect_channel();

bool can_self_update(const std::string& channel);
// The command the user runs for channels that do not update themselves.
std::optional<std::string> upgrade_hint(const std::string& channel);

}  // namespace velmo::update
