// Desktop shortcuts: one call installs, for the current user only, a way to
// start Velmo like any desktop program (a menu entry with an icon on Linux, an
// application bundle on macOS, desktop and Start-menu links on Windows). Every
// shortcut runs the program with `--idle-exit`, which only consents to idle
// exit; the setting `idle_exit_enabled` decides.
//
// What was installed is recorded in desktop-shortcut.json in the data
// directory ({"installed_at", "channel", "paths"}), so the status can tell that
// a shortcut went missing and removal knows what to delete. Removal deletes
// only files with the names the installers create, whatever the record says.
#pragma once
#include "util/json.hpp"

namespace velmo::desktop {

inline constexpr const char* MARKER_FILE = "desktop-shortcut.json";

// {"installed", "healthy", "paths", "channel", "platform", "installed_at"}
Json get_shortcut_status();

// {"ok", "paths", "error"}; a failure writes nothing into the marker.
Json install_shortcut();

// {"ok": true, "paths": <deleted paths>, "error": null}, always.
Json remove_shortcut();

}  // namespace velmo::desktop
