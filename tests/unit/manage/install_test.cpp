#include "manage/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "manage/process.h"
#include "support/eventually.h"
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

  /// The names of the staging files in the target's directory.
  std::vector<std::string> staging_files() const {
    std::vector<std::string> names;
    if (!fs::is_directory(bin_dir())) return names;
    for (const auto& entry : fs::directory_iterator(bin_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("halvern.new", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// `text` with the six characters that make a staging file's name its own shown as XXXXXX.
  static std::string masked(std::string text) {
    const std::string stem = "/halvern.new.";
    const std::size_t at = text.find(stem);
    if (at != std::string::npos && at + stem.size() + 6 <= text.size()) {
      text.replace(at + stem.size(), 6, "XXXXXX");
    }
    return text;
  }

  /// A probe whose carried binary is a directory: the copy into the staging file fails.
  fs::path probe_carrying_a_directory() {
    const fs::path probe = place_probe("dir-carrier");
    fs::create_directories(probe.parent_path() / "halvern");
    return probe;
  }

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
  EXPECT_TRUE(staging_files().empty());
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

// Each install stages in a file of its own, never in one an earlier run left.
TEST_F(InstallDaemon, ReplacesAnEarlierBinaryInAStagingFileOfItsOwn) {
  const fs::path probe = carrying_probe();
  fs::create_directories(bin_dir());
  testing::write_file(target(), "old binary");
  EXPECT_EQ(install(probe), (Outcome{true, installed_text(kServiceOutput)}));
  EXPECT_EQ(install(probe), (Outcome{true, installed_text(kServiceOutput)}));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
  EXPECT_EQ(testing::mode_of(target()), 0755u);
  EXPECT_TRUE(staging_files().empty());
}

// A run killed between making its staging file and the rename leaves the file behind; the next
// install removes such files (and the one name older versions staged in), nothing else, and
// never what a link of that name points to.
TEST_F(InstallDaemon, RemovesTheStagingFilesKilledRunsLeftAndNothingElse) {
  const fs::path probe = carrying_probe();
  fs::create_directories(bin_dir());
  const std::string other(100000, 'x');  // longer than the new binary
  for (const char* name : {"halvern.new", "halvern.new.AbC123", "halvern.new.zzzzzz"}) {
    testing::write_file(bin_dir() / name, other);
  }
  const fs::path outside = root_ / "outside";
  testing::write_file(outside, "not ours");
  const std::vector<std::string> kept = {
      "halvern.new.12345",    // one character short
      "halvern.new.1234567",  // one too many
      "halvern.new.dir123",   // a directory
      "halvern.new.link12",   // a link to a file elsewhere
      "halvern.new_abcdef",   // another separator
      "halvern.newer",        // no separator
  };
  for (const std::string& name : kept) {
    if (name == "halvern.new.dir123") {
      fs::create_directory(bin_dir() / name);
    } else if (name == "halvern.new.link12") {
      fs::create_symlink(outside, bin_dir() / name);
    } else {
      testing::write_file(bin_dir() / name, "kept");
    }
  }
  EXPECT_EQ(install(probe), (Outcome{true, installed_text(kServiceOutput)}));
  EXPECT_EQ(read_file(target()), read_file(testing::standin_halvern()));
  EXPECT_EQ(staging_files(), kept);
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_TRUE(fs::is_symlink(bin_dir() / "halvern.new.link12"));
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

TEST_F(InstallDaemon, ADirectoryThatCannotBeCreatedIsNamed) {
  const fs::path probe = carrying_probe();
  testing::write_file(home_ / ".local", "a file where a directory belongs");
  EXPECT_EQ(install(probe),
            (Outcome{false, "create " + bin_dir().string() + ": " + os_error_text(ENOTDIR)}));
  EXPECT_FALSE(fs::exists(log()));
}

// Permissions do not stop root, so the failures are made with directories where files belong.
TEST_F(InstallDaemon, ACopyFailureNamesTheStagingFileAndRemovesIt) {
  fs::create_directories(bin_dir());
  testing::write_file(target(), "old binary");
  const Outcome got = install(probe_carrying_a_directory());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(masked(got.text), "copy to " + (bin_dir() / "halvern.new.XXXXXX").string() + ": " +
                                  os_error_text(EISDIR));
  EXPECT_NE(got.text, masked(got.text));
  EXPECT_TRUE(staging_files().empty());
  EXPECT_EQ(read_file(target()), "old binary");
  EXPECT_FALSE(fs::exists(log()));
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
  EXPECT_TRUE(staging_files().empty());
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(InstallDaemon, ShowsPathsThatAreNotUtf8WithReplacementCharacters) {
  const fs::path odd_home = root_ / "h\xFFme";
  set_env("HOME", odd_home.string());
  const std::string shown_home = (root_ / "h\xEF\xBF\xBDme").string();
  EXPECT_EQ(masked(install(probe_carrying_a_directory()).text),
            "copy to " + shown_home + "/.local/bin/halvern.new.XXXXXX: " + os_error_text(EISDIR));

  EXPECT_EQ(install(carrying_probe()),
            (Outcome{true, "installed " + shown_home +
                               "/.local/bin/halvern and started the service\n" + kServiceOutput}));
}

using namespace std::chrono_literals;

// One install, restart or upgrade at a time for one install target, whichever process or thread
// starts it: the tray runs the menu's upgrade, the window program the page's commands.
class TakingTurns : public InstallDaemon {
 protected:
  fs::path hold() const { return root_ / "hold"; }
  fs::path runs() const { return root_ / "runs"; }

  fs::path first() const { return root_ / "first"; }

  /// A command line that notes each run; the first run (the one that makes first()) then waits
  /// while hold() exists, so a run that should never have started shows up without blocking.
  std::string waiting_script() const {
    return "echo \"$*\" >> '" + runs().string() + "'\n" + "if mkdir '" + first().string() +
           "' 2>/dev/null; then\n" + "  while [ -e '" + hold().string() +
           "' ]; do sleep 0.05; done\n" + "fi\n" + "echo \"done $*\"\n";
  }

  /// A probe carrying waiting_script().
  fs::path waiting_probe() {
    const fs::path probe = place_probe("waiting");
    testing::write_script(probe.parent_path() / "halvern", waiting_script());
    return probe;
  }

  std::vector<std::string> run_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(runs()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(TakingTurns, AnOperationWhileAnotherRunsFailsAtOnceAndRunsNothing) {
  struct Holder {
    std::string name;
    std::function<Outcome()> start;
    std::string run;
    std::string text;
  };
  const fs::path holding_probe = waiting_probe();
  const std::vector<Holder> holders = {
      {"an install in another process", [&] { return install(holding_probe); }, "service install",
       "installed " + target().string() + " and started the service\ndone service install"},
      {"a restart on another thread", [] { return restart_daemon(here()); }, "service install",
       "done service install"},
      {"an upgrade on another thread", [] { return upgrade_daemon(here()); }, "upgrade",
       "done upgrade"},
  };
  const fs::path contender = waiting_probe();
  const Outcome busy{false, std::string(BUSY_TEXT)};
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    install_script(waiting_script());
    fs::remove(runs());
    fs::remove(first());
    testing::write_file(hold(), "");
    std::future<Outcome> held = std::async(std::launch::async, holder.start);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(runs()); }, 20s));
    const std::string installed = read_file(target());

    EXPECT_EQ(restart_daemon(here()), busy);
    EXPECT_EQ(upgrade_daemon(here()), busy);
    EXPECT_EQ(install(contender), busy);
    EXPECT_EQ(run_lines(), (std::vector<std::string>{holder.run}));
    EXPECT_EQ(read_file(target()), installed);
    EXPECT_TRUE(staging_files().empty());

    fs::remove(hold());
    EXPECT_EQ(held.get(), (Outcome{true, holder.text}));
    // Over: the next one runs.
    EXPECT_EQ(upgrade_daemon(here()), (Outcome{true, "done upgrade"}));
  }
  EXPECT_EQ(testing::mode_of(bin_dir() / LOCK_FILE_NAME), 0600u);
}

// The app may die while its command line runs on (a kill, a crash): until that command line has
// ended, the next operation is refused rather than run beside it, and then the turn is free,
// though the process that took it is long gone. The caller is a forked copy of this test.
TEST_F(TakingTurns, ACommandLineThatOutlivesItsCallerKeepsTheTurnUntilItEnds) {
  install_script(waiting_script());
  testing::write_file(hold(), "");
  const Environment env = here();
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    restart_daemon(env);
    ::_exit(0);
  }
  const bool started = testing::eventually([&] { return fs::exists(first()); }, 20s);
  ::kill(caller, SIGKILL);
  int status = 0;
  ::waitpid(caller, &status, 0);
  ASSERT_TRUE(started) << "the restart never ran";

  const Outcome busy{false, std::string(BUSY_TEXT)};
  EXPECT_EQ(upgrade_daemon(here()), busy);
  EXPECT_EQ(install(waiting_probe()), busy);
  EXPECT_EQ(run_lines(), (std::vector<std::string>{"service install"}));

  fs::remove(hold());
  EXPECT_TRUE(testing::eventually([&] { return upgrade_daemon(here()).ok; }, 20s));
  EXPECT_EQ(run_lines(), (std::vector<std::string>{"service install", "upgrade"}));
}

// The app may die at any instant, also right after its command line came to be and before anything
// could name it: then that command line never runs, or runs named, and the next operation never
// runs beside it. The probe is killed the moment its child exists (kill_after_spawn.cpp); another
// upgrade follows at once.
TEST_F(TakingTurns, AnAppKilledRightAfterTheStartNeverLetsASecondOperationRunBesideTheFirst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  const fs::path running = root_ / "running";
  const fs::path overlaps = root_ / "overlaps";
  install_script("mkdir '" + running.string() + "' 2>/dev/null || echo overlap >> '" +
                 overlaps.string() + "'\nsleep 0.3\nrmdir '" + running.string() +
                 "' 2>/dev/null\necho done\n");
  Environment killed = here();
  killed.set("LD_PRELOAD", KILL_AFTER_SPAWN);
  killed.set("KILL_AFTER_SPAWN_IN", "manage_probe");
  const std::vector<std::string> upgrade = {"dispatch", "upgrade_daemon", "{}"};
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    // Killed, or refused while the child of an earlier killed probe is still on its way out.
    const Outcome died = run_program(MANAGE_PROBE, upgrade, killed);
    EXPECT_TRUE(!died.ok || json::parse(died.text)["json"] == json(std::string(BUSY_TEXT)).dump())
        << died.text;
    const json next = json::parse(run_program(MANAGE_PROBE, upgrade, here()).text);
    EXPECT_TRUE(next["kind"] == "Resolved" || next["json"] == json(std::string(BUSY_TEXT)).dump())
        << next;
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(running); }, 20s));
    ASSERT_FALSE(fs::exists(overlaps)) << "a second operation ran beside the first";
    // Nor does what a killed probe left behind keep the turn for good: the next one runs.
    ASSERT_TRUE(testing::eventually(
        [&] {
          return json::parse(run_program(MANAGE_PROBE, upgrade, here()).text)["kind"] == "Resolved";
        },
        20s))
        << "the turn stayed taken after the killed probe";
  }
}

// The lock lives in the target's directory, which restart and upgrade never create: with no
// directory nothing is installed.
TEST_F(TakingTurns, RestartAndUpgradeWithNoTargetDirectoryCreateNothing) {
  const Outcome missing{false, target().string() + " is not installed"};
  EXPECT_EQ(restart_daemon(here()), missing);
  EXPECT_EQ(upgrade_daemon(here()), missing);
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
}  // namespace halvern
