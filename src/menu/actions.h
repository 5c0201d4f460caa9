#pragma once

#include <string>
#include <string_view>

namespace halvern {

/// What choosing a tray menu item does; ids are compared byte for byte.
enum class MenuAction { None, Open, Browser, Upgrade, Quit };

/// The action for a chosen item id; informational and unknown ids give None.
MenuAction menu_action(std::string_view id);

/// The relay's base URL from $HOME/.halvern/machine.json (`relay_url` when it is a JSON string,
/// used as stored), else `default_relay`. With HOME unset the file is looked up relative to the
/// working directory.
std::string relay_url(std::string_view default_relay);

/// The account view's address: the relay URL with one "/" appended.
std::string account_view_url(std::string_view default_relay);

/// Runs the daemon's upgrade and returns the one line the menu action writes to standard error:
/// "upgrade: " + output or "upgrade failed: " + error, with its line feed. Blocks until done.
std::string run_menu_upgrade();

}  // namespace halvern
