/*
 * Checks that menu_action maps four exact ids to actions and turns near misses, such as another
 * case, a trailing space or an "h:" prefix, into None.
 */
#include "menu/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvern {
namespace {

TEST(MenuAction, DispatchesTheFourActionsByteForByte) {
  // The explicit length 5 keeps the NUL inside the last id, which a C-string comparison would
  // miss.
  const std::vector<std::pair<std::string, MenuAction>> cases{
      {"open", MenuAction::Open},       {"browser", MenuAction::Browser},
      {"upgrade", MenuAction::Upgrade}, {"quit", MenuAction::Quit},
      {"summary", MenuAction::None},    {"versions", MenuAction::None},
      {"none", MenuAction::None},       {"connect", MenuAction::None},
      {"h:open", MenuAction::None},     {"h:", MenuAction::None},
      {"Open", MenuAction::None},       {"quit ", MenuAction::None},
      {"", MenuAction::None},           {std::string("open\0", 5), MenuAction::None},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(menu_action(id), expected) << id;
}

}  // namespace
}  // namespace halvern
