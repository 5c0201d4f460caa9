#include "shell/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace halvern::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ended and reaped: no process, not even a zombie, has the id.
bool gone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

// A stand-in xdg-open records what it was started with: its arguments, where its stdin and stdout
// lead, every descriptor it holds (listed by the ls it becomes, whose own is the listing's
// directory) and its environment.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.dir() / "bin";
    write_file(bin_ / "xdg-open", "#!/bin/sh\nd='" + home_.dir().string() +
                                      "'\n"
                                      "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                      "env > \"$d/env\"\n"
                                      "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)\n"
                                      "printf '%s\\n%s\\n' \"$s0\" \"$s1\" > \"$d/std\"\n"
                                      "echo $$ > \"$d/pid\"\n"
                                      "exec ls /proc/self/fd > \"$d/fds\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms(0755));
  }

  // Waits for the stand-in to have run, ended and been reaped.
  bool opened() {
    return testing::eventually([&] {
      const std::string pid = read_all(home_.dir() / "pid");
      return !pid.empty() && gone(pid.substr(0, pid.find('\n')));
    });
  }

  TempHome home_;
  fs::path bin_;
};

TEST_F(Opener, StartsXdgOpenWithTheUrlAloneTheEnvironmentGivenAndNoDescriptorOfOurs) {
  // What a library leaves without close-on-exec (libcurl's wake-up socketpair, for one).
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  const Fd leaky_read(leaky[0]), leaky_write(leaky[1]);

  // The person's own value of a variable that the window's engine also uses, and no PWD (the
  // stand-in's shell adds its own).
  const Environment env({"PATH=" + bin_.string() + ":/usr/bin:/bin", "HOME=/home/person",
                         "QTWEBENGINE_CHROMIUM_FLAGS=--person's own", "LANG=C.UTF-8"});
  const std::string url = "https://relay.halvern.dev/signin?code=AB%20CD;$(touch${IFS}x)&next=`id`";
  ASSERT_EQ(open_external(url, env), std::nullopt);
  ASSERT_TRUE(opened());

  EXPECT_EQ(read_all(home_.dir() / "args"), url + "\n");
  EXPECT_EQ(read_all(home_.dir() / "std"), "/dev/null\n/dev/null\n");
  std::vector<std::string> given = lines_of(read_all(home_.dir() / "env"));
  given.erase(std::remove_if(given.begin(), given.end(),
                             [](const std::string& entry) { return entry.rfind("PWD=", 0) == 0; }),
              given.end());
  std::vector<std::string> want = env.entries();
  std::sort(given.begin(), given.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(given, want);
  // 3 is the directory ls lists.
  EXPECT_EQ(lines_of(read_all(home_.dir() / "fds")),
            (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(Opener, SaysWhatCouldNotBeOpenedWhenNothingCanStart) {
  struct Case {
    const char* name;
    std::string path;
    std::string url;
  };
  const fs::path not_executable = home_.dir() / "plain";
  write_file(not_executable / "xdg-open", "#!/bin/sh\ntouch '" + home_.dir().string() + "/ran'\n");
  const Case cases[] = {
      {"no xdg-open on the PATH", "/nonexistent", "https://example.com/"},
      {"only a file that cannot run", not_executable.string(), "https://example.com/"},
      // A relative entry would look in the working directory.
      {"only a relative entry", "bin", "https://example.com/"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_external(c.url, Environment({"PATH=" + c.path})), "could not open " + c.url);
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(home_.dir() / "pid"));
  EXPECT_FALSE(fs::exists(home_.dir() / "ran"));
}

TEST_F(Opener, RefusesWhatIsNotAWebAddressAndStartsNothing) {
  const Environment env({"PATH=" + bin_.string() + ":/usr/bin:/bin"});
  for (const std::string url :
       {"file:///etc/passwd", "smb://host/share", "javascript:alert(1)", "", "mailto:a@example.com",
        "https://", "https://host.example/\nsecond line"}) {
    EXPECT_EQ(open_external(url, env), std::string(NOT_WEB_ADDRESS)) << url;
  }
  // A web address after them does open, so nothing before it was merely slow to start.
  ASSERT_EQ(open_external("https://relay.example/", env), std::nullopt);
  ASSERT_TRUE(opened());
  EXPECT_EQ(read_all(home_.dir() / "args"), "https://relay.example/\n");
}

}  // namespace
}  // namespace halvern::shell
