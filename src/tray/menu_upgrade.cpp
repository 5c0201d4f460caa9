#include "tray/menu_upgrade.h"

#include "manage/install.h"

namespace halvern::tray {

std::string run_menu_upgrade() {
  const Outcome outcome = upgrade_daemon();
  return (outcome.ok ? "upgrade: " : "upgrade failed: ") + outcome.text;
}

}  // namespace halvern::tray
