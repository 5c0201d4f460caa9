/*
 * Turns one blocking daemon upgrade into its outcome plus a printable line.
 */
#include "tray/menu_upgrade.h"

#include <utility>

#include "base/environment.h"
#include "manage/install.h"

namespace halvern::tray {

MenuUpgrade run_menu_upgrade() {
  Outcome outcome = upgrade_daemon(person_environment());
  // Built before the return moves outcome, and its text, away.
  std::string line = (outcome.ok ? "upgrade: " : "upgrade failed: ") + outcome.text;
  return {std::move(outcome), std::move(line)};
}

}  // namespace halvern::tray
