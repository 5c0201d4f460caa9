/*
 * Checks through a table of HOME values that home_dir() gives a path only for one starting with a
 * slash, and gives it unchanged.
 */
#include "base/home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/home_policy.h"
#include "support/temp_home.h"

namespace halvern {
namespace {

TEST(HomeDir, OnlyAnAbsoluteHomeCounts) {
  struct Case {
    std::optional<std::string> home;  // nothing: unset
    std::optional<std::filesystem::path> want;
  };
  // A tilde is not expanded, so "~/home" counts as relative.
  std::vector<Case> cases = {
      {"~/home", std::nullopt},
      {"/home/someone", std::filesystem::path("/home/someone")},
      {"/home/someone/", std::filesystem::path("/home/someone/")},
      {"/", std::filesystem::path("/")},
  };
  for (const auto& home : testing::NOT_ABSOLUTE_HOMES) cases.push_back({home, std::nullopt});
  testing::TempHome restore;  // puts the caller's HOME back afterwards
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::home_label(c.home));
    testing::set_home(c.home);
    // Path equality tells "/home/someone/" from "/home/someone", so a dropped trailing slash would
    // fail here.
    EXPECT_EQ(home_dir(), c.want);
  }
}

}  // namespace
}  // namespace halvern
