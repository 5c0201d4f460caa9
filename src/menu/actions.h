#pragma once

#include <string_view>

namespace halvern {

/// What choosing a tray menu item does; ids are compared byte for byte.
enum class MenuAction { None, Open, Browser, Upgrade, Quit };

/// The action for a chosen item id; informational and unknown ids give None.
MenuAction menu_action(std::string_view id);

}  // namespace halvern
