/*
 * Runs the menu's upgrade against small shell scripts and checks the line it reports, and in one
 * test the notice built from its outcome. The fixture places each script at .local/bin/halvern
 * under a temporary home, where run_menu_upgrade() finds it.
 */
#include "tray/menu_upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/environment.h"
#include "support/temp_home.h"
#include "tray/notifier.h"

namespace halvern::tray {
namespace {

using testing::TempHome;
using testing::write_file;

class MenuUpgrade : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    const auto target = home_.dir() / ".local" / "bin" / "halvern";
    write_file(target, script);
    // The script is started as a program, so it needs the execute bit as well as its contents.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  }
  TempHome home_;
};

TEST_F(MenuUpgrade, SuccessLine) {
  // Any arguments other than the single word "upgrade" make the script exit 9, so the success line
  // also proves how the command was called.
  install("#!/bin/sh\n[ \"$*\" = upgrade ] || exit 9\necho 'already up to date'\n");
  EXPECT_EQ(run_menu_upgrade().line, "upgrade: already up to date");
}

TEST_F(MenuUpgrade, FailureLineCarriesTheCommandsOutput) {
  install("#!/bin/sh\necho 'network down' >&2\nexit 3\n");
  EXPECT_EQ(run_menu_upgrade().line, "upgrade failed: network down");
}

// A TMPDIR left over from another session (gone, a file, a place nobody may write) changes
// nothing: the upgrade runs, and the person reads its own outcome, not a failure of ours.
TEST_F(MenuUpgrade, SucceedsWhateverTmpdirNames) {
  install("#!/bin/sh\necho 'upgraded to v0.4.4'\n");
  const std::filesystem::path file = home_.dir() / "a-file";
  write_file(file, "not a directory");
  const Environment before = person_environment();
  for (const std::string& tmpdir :
       {(home_.dir() / "gone").string(), file.string(), std::string("/proc")}) {
    SCOPED_TRACE(tmpdir);
    Environment env = before;
    env.set("TMPDIR", tmpdir);
    set_person_environment(env);
    // Inside a TEST_F body, plain MenuUpgrade names the fixture; the qualifier picks the result
    // type.
    const tray::MenuUpgrade run = run_menu_upgrade();
    EXPECT_EQ(run.line, "upgrade: upgraded to v0.4.4");
    EXPECT_EQ(upgrade_notice(run.outcome.ok, run.outcome.text),
              (Notice{"Daemon upgraded", "upgraded to v0.4.4", false}));
  }
  // Later tests in this process would otherwise inherit the last TMPDIR, "/proc".
  set_person_environment(before);
}

TEST_F(MenuUpgrade, NotInstalled) {
  const std::string target = (home_.dir() / ".local" / "bin" / "halvern").string();
  EXPECT_EQ(run_menu_upgrade().line, "upgrade failed: " + target + " is not installed");
}

}  // namespace
}  // namespace halvern::tray
