#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "manage/process.h"
#include "test_support.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using Runs = std::vector<std::vector<std::string>>;

const std::string kServiceOutput = "service installed; daemon listening on http://127.0.0.1:7777";

// install_daemon runs inside a copy of the probe, so the carried binary is whatever the test puts
// beside that copy.
class InstallDaemon : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    use_standin_log();
  }

  /// A probe with the stand-in command line carried beside it.
  fs::path carrying_probe() {
    const fs::path probe = place_probe("app");
    fs::copy_file(testing::standin_halvern(), probe.parent_path() / "halvern");
    return probe;
  }

  Outcome install(const fs::path& probe, std::optional<int> port = std::nullopt) {
    std::vector<std::string> args = {"install"};
    if (port) args.push_back(std::to_string(*port));
    const json got = run_probe(probe, args);
    return {got.value("ok", false), got.value("text", std::string("(no text)"))};
  }

  fs::path staging() const { return bin_dir() / "halvern.new"; }

  std::string installed_text(const std::string& output) const {
    return "installed " + target().string() + " and started the service\n" + output;
  }
};

TEST_F(InstallDaemon, WithoutACarriedBinaryFailsAndTouchesNothing) {
  const fs::path probe = place_probe("bare");
  EXPECT_EQ(install(probe), (Outcome{false, "this build does not bundle the daemon"}));
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(InstallDaemon, CreatesTheDirectoriesAndInstallsAnExecutableCopy) {
  const fs::path probe = carrying_probe();
  EXPECT_EQ(install(probe), (Outcome{true, installed_text(kServiceOutput)}));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
  EXPECT_EQ(testing::mode_of(target()), 0755u);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(logged_runs(), (Runs{{"service", "install"}}));
}

TEST_F(InstallDaemon, PassesThePortAsDecimalText) {
  const fs::path probe = carrying_probe();
  ASSERT_TRUE(install(probe, 7777).ok);
  ASSERT_TRUE(install(probe, 0).ok);
  ASSERT_TRUE(install(probe).ok);
  EXPECT_EQ(logged_runs(), (Runs{{"service", "install", "--port", "7777"},
                                 {"service", "install", "--port", "0"},
                                 {"service", "install"}}));
}

TEST_F(InstallDaemon, ReplacesAnEarlierBinaryAndALeftoverStagingFile) {
  const fs::path probe = carrying_probe();
  fs::create_directories(bin_dir());
  testing::write_file(target(), "old binary");
  testing::write_file(staging(), std::string(100000, 'x'));  // longer than the new binary
  fs::permissions(staging(), fs::perms(0600));
  EXPECT_EQ(install(probe), (Outcome{true, installed_text(kServiceOutput)}));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
  EXPECT_EQ(testing::mode_of(target()), 0755u);
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(InstallDaemon, FollowsACarriedLinkAndInstallsTheFileItself) {
  const fs::path probe = place_probe("linked");
  fs::create_symlink(testing::standin_halvern(), probe.parent_path() / "halvern");
  ASSERT_TRUE(install(probe).ok);
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
}

TEST_F(InstallDaemon, KeepsTheLineBreakWhenTheServiceSaysNothing) {
  const fs::path probe = carrying_probe();
  set_env("HALVERN_STANDIN_STDOUT", "");
  EXPECT_EQ(install(probe), (Outcome{true, installed_text("")}));
}

TEST_F(InstallDaemon, AFailedServiceInstallGivesItsOutputAndKeepsTheNewBinary) {
  const fs::path probe = carrying_probe();
  fs::create_directories(bin_dir());
  testing::write_file(target(), "old binary");
  set_env("HALVERN_STANDIN_STDERR", "halvern: launchctl refused the service\n");
  set_env("HALVERN_STANDIN_EXIT", "1");
  EXPECT_EQ(install(probe), (Outcome{false, "halvern: launchctl refused the service"}));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
  EXPECT_EQ(logged_runs(), (Runs{{"service", "install"}}));
}

TEST_F(InstallDaemon, AProgramThatCannotStartGivesTheSystemsErrorText) {
  const fs::path probe = place_probe("app");
  testing::write_file(probe.parent_path() / "halvern", "not a program\n");
  EXPECT_EQ(install(probe), (Outcome{false, os_error_text(ENOEXEC)}));
  EXPECT_EQ(read_file(target()), "not a program\n");
  EXPECT_EQ(testing::mode_of(target()), 0755u);
}

TEST_F(InstallDaemon, AParentThatCannotBeCreatedGivesTheBareErrorText) {
  const fs::path probe = carrying_probe();
  testing::write_file(home_ / ".local", "a file where a directory belongs");
  EXPECT_EQ(install(probe), (Outcome{false, os_error_text(ENOTDIR)}));
  EXPECT_FALSE(fs::exists(log()));
}

// Permissions do not stop root, so the failures are made with directories where files belong.
TEST_F(InstallDaemon, ACopyFailureNamesTheStagingPath) {
  const fs::path probe = carrying_probe();
  fs::create_directories(staging());
  EXPECT_EQ(install(probe),
            (Outcome{false, "copy to " + staging().string() + ": " + os_error_text(EISDIR)}));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(InstallDaemon, ACarriedDirectoryCannotBeCopied) {
  const fs::path probe = place_probe("app");
  fs::create_directory(probe.parent_path() / "halvern");
  EXPECT_EQ(install(probe),
            (Outcome{false, "copy to " + staging().string() + ": " + os_error_text(EISDIR)}));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(InstallDaemon, ARenameFailureNamesTheTargetAndRemovesTheStagingFile) {
  const fs::path probe = carrying_probe();
  fs::create_directories(target());
  testing::write_file(target() / "occupant", "keeps the directory non-empty");
  const Outcome got = install(probe);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text.rfind("install to " + target().string() + ": ", 0), 0u) << got.text;
  EXPECT_TRUE(got.text == "install to " + target().string() + ": " + os_error_text(EISDIR) ||
              got.text == "install to " + target().string() + ": " + os_error_text(ENOTEMPTY))
      << got.text;
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(InstallDaemon, ShowsPathsThatAreNotUtf8WithReplacementCharacters) {
  const fs::path probe = carrying_probe();
  const fs::path odd_home = root_ / "h\xFFme";
  set_env("HOME", odd_home.string());
  fs::create_directories(odd_home / ".local" / "bin" / "halvern.new");
  const std::string shown_home = (root_ / "h\xEF\xBF\xBDme").string();
  EXPECT_EQ(install(probe), (Outcome{false, "copy to " + shown_home + "/.local/bin/halvern.new: " +
                                                os_error_text(EISDIR)}));

  fs::remove(odd_home / ".local" / "bin" / "halvern.new");
  EXPECT_EQ(install(probe),
            (Outcome{true, "installed " + shown_home +
                               "/.local/bin/halvern and started the service\n" + kServiceOutput}));
}

}  // namespace
}  // namespace halvern
