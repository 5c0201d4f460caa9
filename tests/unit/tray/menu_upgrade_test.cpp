#include "tray/menu_upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace halvern::tray {
namespace {

using testing::TempHome;
using testing::write_file;

class MenuUpgrade : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    const auto target = home_.dir() / ".local" / "bin" / "halvern";
    write_file(target, script);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  }
  TempHome home_;
};

TEST_F(MenuUpgrade, SuccessLine) {
  install("#!/bin/sh\n[ \"$*\" = upgrade ] || exit 9\necho 'already up to date'\n");
  EXPECT_EQ(run_menu_upgrade().line, "upgrade: already up to date");
}

TEST_F(MenuUpgrade, FailureLineCarriesTheCommandsOutput) {
  install("#!/bin/sh\necho 'network down' >&2\nexit 3\n");
  EXPECT_EQ(run_menu_upgrade().line, "upgrade failed: network down");
}

TEST_F(MenuUpgrade, NotInstalled) {
  const std::string target = (home_.dir() / ".local" / "bin" / "halvern").string();
  EXPECT_EQ(run_menu_upgrade().line, "upgrade failed: " + target + " is not installed");
}

}  // namespace
}  // namespace halvern::tray
