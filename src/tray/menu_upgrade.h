#pragma once

#include <string>

#include "manage/process.h"

namespace halvern::tray {

/// How the menu's upgrade went, and the one line it writes to standard error for that:
/// "upgrade: " + output or "upgrade failed: " + error.
struct MenuUpgrade {
  Outcome outcome;
  std::string line;
};

/// Runs the daemon's upgrade in the person's environment (person_environment). Blocks until done.
MenuUpgrade run_menu_upgrade();

}  // namespace halvern::tray
