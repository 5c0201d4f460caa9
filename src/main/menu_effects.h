#pragma once

#include <string>

namespace halvern {

/// Runs the daemon's upgrade and returns the one line the menu's upgrade writes to standard
/// error: "upgrade: " + output or "upgrade failed: " + error, with its line feed. Blocks until
/// done.
std::string run_menu_upgrade();

}  // namespace halvern
