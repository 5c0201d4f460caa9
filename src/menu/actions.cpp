#include "menu/actions.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "daemon/decode.h"
#include "daemon/file_read.h"
#include "manage/install.h"

namespace halvern {

MenuAction menu_action(std::string_view id) {
  if (id == "open") return MenuAction::Open;
  if (id == "browser") return MenuAction::Browser;
  if (id == "upgrade") return MenuAction::Upgrade;
  if (id == "quit") return MenuAction::Quit;
  return MenuAction::None;
}

std::string relay_url(std::string_view default_relay) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path file =
      std::filesystem::path(home ? home : "") / ".halvern" / "machine.json";
  const std::optional<std::string> text = read_small_file(file);
  if (!text) return std::string(default_relay);
  std::optional<MachineFile> machine = decode_machine_file(*text);
  if (!machine || !machine->relay_url) return std::string(default_relay);
  return std::move(*machine->relay_url);
}

std::string account_view_url(std::string_view default_relay) {
  return relay_url(default_relay) + "/";
}

std::string run_menu_upgrade() {
  const Outcome outcome = upgrade_daemon();
  return (outcome.ok ? "upgrade: " : "upgrade failed: ") + outcome.text + "\n";
}

}  // namespace halvern
