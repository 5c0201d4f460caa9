/*
 * Turns the result of the daemon's upgrade into one line, prefixed by success or failure.
 */
#include "menu_effects.h"

#include "manage/install.h"

namespace halvern {

std::string run_menu_upgrade() {
  const Outcome outcome = upgrade_daemon();
  return (outcome.ok ? "upgrade: " : "upgrade failed: ") + outcome.text + "\n";
}

}  // namespace halvern
