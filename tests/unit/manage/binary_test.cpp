#include "manage/binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manage/install.h"
#include "support/home_policy.h"
#include "test_support.h"

namespace halvern {
namespace {

using testing::HomeFixture;
namespace fs = std::filesystem;

using InstallTarget = HomeFixture;

TEST_F(InstallTarget, JoinsHomeWithLocalBin) {
  EXPECT_EQ(install_target(), home_ / ".local" / "bin" / "halvern");
  set_env("HOME", "/Users/someone");
  EXPECT_EQ(install_target(), fs::path("/Users/someone/.local/bin/halvern"));
}

// A HOME that is not an absolute directory gives no target, so nothing is ever looked up, written
// or run relative to the working directory, where a binary planted for the purpose waits here.
TEST_F(InstallTarget, NoneWithoutAnAbsoluteHomeAndTheOperationsTouchNothing) {
  const fs::path probe = place_probe("app");
  testing::write_script(probe.parent_path() / "halvern", "exit 0\n");
  const fs::path cwd = root_ / "cwd";
  const fs::path marker = root_ / "ran";
  const std::string planted = "touch '" + marker.string() + "'\n";
  for (const fs::path& dir : {cwd / ".local" / "bin", cwd / "rel" / ".local" / "bin"}) {
    fs::create_directories(dir);
    testing::write_script(dir / "halvern", planted);
  }
  const auto listing = [&] {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(cwd)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<fs::path> before = listing();
  {
    const testing::InDirectory in_cwd(cwd);
    const Outcome no_home{false, std::string(NO_HOME_TEXT)};
    for (const auto& home : testing::NOT_ABSOLUTE_HOMES) {
      SCOPED_TRACE(testing::home_label(home));
      set_env("HOME", home);
      EXPECT_EQ(install_target(), std::nullopt);
      EXPECT_EQ(daemon_cmd({"upgrade"}, here()), no_home);
      EXPECT_EQ(restart_daemon(here()), no_home);
      EXPECT_EQ(upgrade_daemon(here()), no_home);
      EXPECT_EQ(run_probe(probe, {"install"}),
                (nlohmann::json{{"ok", false}, {"text", NO_HOME_TEXT}}));
    }
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(testing::read_file(cwd / ".local" / "bin" / "halvern"), "#!/bin/sh\n" + planted);
  EXPECT_FALSE(fs::exists(marker));
}

using ProgramLocations = HomeFixture;

// The probe is a copy, not a link, so the directory the system reports for it is the one made
// here. The same kind of entry is put beside it under both names: any entry that resolves is a
// carried daemon (a directory too), while the window program must be an executable file.
TEST_F(ProgramLocations, WhatCountsBesideTheExecutable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& entry)> make;
    bool sidecar;
    bool window;
  };
  const fs::path program = root_ / "program";
  testing::write_script(program, "exit 0\n");
  const std::vector<Case> cases = {
      {"none", [](const fs::path&) {}, false, false},
      {"file", [](const fs::path& e) { testing::write_file(e, "binary"); }, true, false},
      {"executable", [](const fs::path& e) { testing::write_script(e, "exit 0\n"); }, true, true},
      {"directory", [](const fs::path& e) { fs::create_directory(e); }, true, false},
      {"link-to-program", [&](const fs::path& e) { fs::create_symlink(program, e); }, true, true},
      {"dangling-link", [&](const fs::path& e) { fs::create_symlink(root_ / "missing", e); }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path probe = place_probe(c.name);
    const fs::path dir = fs::canonical(probe.parent_path());
    c.make(dir / "halvern");
    c.make(dir / "halvern-tray-window");
    const nlohmann::json got = run_probe(probe, {"locations"});
    EXPECT_EQ(got["sidecar"], c.sidecar ? nlohmann::json((dir / "halvern").native()) : nullptr);
    EXPECT_EQ(got["window"],
              c.window ? nlohmann::json((dir / "halvern-tray-window").native()) : nullptr);
  }
}

// macOS reports the executable's path as it was launched: relative to the working directory, or
// through a link to the program or to a directory on its way.
TEST_F(ProgramLocations, ALaunchedPathResolvesToTheFileItself) {
  const fs::path dir = fs::canonical(root_) / "Halvern.app" / "Contents" / "MacOS";
  fs::create_directories(dir);
  const fs::path program = dir / "halvern-tray";
  testing::write_script(program, "exit 0\n");
  fs::create_symlink(program, root_ / "linked-tray");
  fs::create_symlink("Halvern.app", root_ / "Linked.app");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  const testing::InDirectory in_root(root_);
  struct Case {
    std::string name;
    fs::path launched;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"absolute", program, program},
      {"relative", "Halvern.app/Contents/MacOS/halvern-tray", program},
      {"dot segments", "./Halvern.app/Contents/../Contents/MacOS/halvern-tray", program},
      {"link to the program", "linked-tray", program},
      {"through a linked directory", root_ / "Linked.app" / "Contents" / "MacOS" / "halvern-tray",
       program},
      {"missing", "Halvern.app/Contents/MacOS/gone", std::nullopt},
      {"dangling link", "dangling", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_launched_path(c.launched), c.want);
  }
}

// Every layout keeps the programs in one directory, and the running executable's own path says
// which: the kernel resolves a link such as /usr/bin/halvern-tray to the file it names (on macOS,
// and in the portable build, resolve_launched_path does).
TEST_F(ProgramLocations, BesideTheRunningExecutableInEveryLayout) {
  struct Layout {
    std::string name;
    fs::path dir;
    // Makes what the layout is started through and returns the path to start; the working
    // directory is the test's root.
    std::function<fs::path(const fs::path& exe)> start;
  };
  const auto itself = [](const fs::path& exe) { return exe; };
  // A link in bin/ to the program in lib/halvern-tray/, as installed.
  const auto linked_from_bin = [](const fs::path& bin) {
    return [bin](const fs::path&) {
      fs::create_directories(bin);
      fs::create_symlink(fs::path("..") / "lib" / "halvern-tray" / "halvern-tray",
                         bin / "halvern-tray");
      return bin / "halvern-tray";
    };
  };
  const std::vector<Layout> layouts = {
      {"build tree", root_ / "build" / "ci" / "bin", itself},
      {"system", root_ / "usr" / "lib" / "halvern-tray", linked_from_bin(root_ / "usr" / "bin")},
      {"per user", home_ / ".local" / "lib" / "halvern-tray",
       linked_from_bin(home_ / ".local" / "bin")},
      {"macOS bundle", root_ / "Halvern.app" / "Contents" / "MacOS", itself},
      {"macOS bundle through a link to it", root_ / "Bundle.app" / "Contents" / "MacOS",
       [&](const fs::path&) {
         fs::create_directories(root_ / "Applications");
         fs::create_symlink(root_ / "Bundle.app", root_ / "Applications" / "Linked.app");
         return root_ / "Applications" / "Linked.app" / "Contents" / "MacOS" / "halvern-tray";
       }},
      {"by a relative path", root_ / "rel" / "bin",
       [&](const fs::path& exe) { return fs::relative(exe, root_); }},
  };
  const testing::InDirectory in_root(root_);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path exe = copy_probe(layout.dir / "halvern-tray");
    testing::write_file(layout.dir / "halvern", "daemon");
    testing::write_script(layout.dir / "halvern-tray-window", "exit 0\n");
    const fs::path started = layout.start(exe);
    const fs::path dir = fs::canonical(layout.dir);
    EXPECT_EQ(carried_daemon_path(dir / "halvern-tray"), dir / "halvern");
    EXPECT_EQ(window_program_path(dir / "halvern-tray"), dir / "halvern-tray-window");
    EXPECT_EQ(run_probe(started, {"locations"}),
              (nlohmann::json{{"sidecar", (dir / "halvern").native()},
                              {"window", (dir / "halvern-tray-window").native()}}));
  }
}

}  // namespace
}  // namespace halvern
