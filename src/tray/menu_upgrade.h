#pragma once

#include <string>

namespace halvern::tray {

/// Runs the daemon's upgrade and returns the one line the menu's upgrade writes to standard
/// error: "upgrade: " + output or "upgrade failed: " + error. Blocks until
/// done.
std::string run_menu_upgrade();

}  // namespace halvern::tray
