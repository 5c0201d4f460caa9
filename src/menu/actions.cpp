/*
 * Maps a menu entry's id to its action by successive comparisons, falling through to None.
 */
#include "menu/actions.h"

namespace halvern {

MenuAction menu_action(std::string_view id) {
  if (id == "open") return MenuAction::Open;
  if (id == "browser") return MenuAction::Browser;
  if (id == "upgrade") return MenuAction::Upgrade;
  if (id == "quit") return MenuAction::Quit;
  return MenuAction::None;
}

}  // namespace halvern
