#include "menu/actions.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "manage/install.h"

namespace halvern {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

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
  const std::optional<std::string> text = read_file(file);
  if (!text) return std::string(default_relay);
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(default_relay);
  const auto it = doc.find("relay_url");
  if (it == doc.end() || !it->is_string()) return std::string(default_relay);
  return it->get<std::string>();
}

std::string account_view_url(std::string_view default_relay) {
  return relay_url(default_relay) + "/";
}

std::string run_menu_upgrade() {
  const Outcome outcome = upgrade_daemon();
  return (outcome.ok ? "upgrade: " : "upgrade failed: ") + outcome.text + "\n";
}

}  // namespace halvern
