#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/threads.h"

namespace halvern {
namespace {

// What a child reports of itself: whether it leads its own process group, its blocked and ignored
// signals, exactly the environment it was given, then the descriptors it holds (3 is the
// directory ls lists).
// Read by the shell itself (no child of it), so that no fork of its own shows in its mask.
constexpr const char* kReport =
    "read -r stat < /proc/$$/stat; set -- $stat\n"
    "[ \"$1\" = \"$5\" ] && echo 'own group' || echo 'shared group'\n"
    "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done "
    "< /proc/$$/status\n"
    "tr '\\000' '\\n' < /proc/$$/environ\n"
    "exec ls /proc/self/fd\n";

const Environment kEnv({"ONLY=this", "PATH=/usr/bin:/bin"});

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string mask_line(const char* name, unsigned long long bits) {
  char line[64];
  std::snprintf(line, sizeof line, "%s:\t%016llx\n", name, bits);
  return line;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Every kind of child the app starts gets the same from the one module: its three streams and no
// other descriptor, an empty mask and SIGPIPE at its default, a group of its own, and exactly the
// environment handed in. The restart alone keeps the caller's mask, which carries a pending quit
// signal over to the new build.
TEST(StartChild, EveryKindOfChildGetsItsStreamsMaskGroupAndEnvironmentFromOnePlace) {
  // A descriptor a library opened without close-on-exec, a worker thread's blocked quit signals
  // and an ignored SIGPIPE: none may reach a child.
  const Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const unsigned long long quit_bits =
      (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  const std::string expected_environment = "ONLY=this\nPATH=/usr/bin:/bin\n";

  struct Kind {
    const char* name;
    std::function<int(int out)> run;  // the child's exit status
    unsigned long long blocked;
    // What the restart keeps is the process's own: its descriptors and ignored signals.
    bool restart = false;
  };
  const std::vector<std::string> args = {"-c", kReport};
  const Kind kinds[] = {
      {"a command line, the browser or the window program (start_child)",
       [&](int out) {
         pid_t pid = 0;
         EXPECT_EQ(start_child({"/bin/sh", args, kEnv, -1, out, out}, pid), 0);
         return wait_for(pid);
       },
       0},
      {"a command line that is named before it runs (start_child, before_run)",
       [&](int out) {
         pid_t pid = 0, named = 0;
         EXPECT_EQ(start_child({"/bin/sh", args, kEnv, -1, out, out}, pid,
                               [&](pid_t child) {
                                 named = child;
                                 // Not a byte before the record is written.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 EXPECT_EQ(read_all(out), "");
                               }),
                   0);
         EXPECT_EQ(named, pid);
         return wait_for(pid);
       },
       0},
      {"the restart (replace_process)",
       [&](int out) {
         const pid_t pid = ::fork();
         if (pid == 0) {
           ::dup2(out, 1);
           ::setpgid(0, 0);
           ::fcntl(out, F_SETFD, FD_CLOEXEC);
           replace_process("/bin/sh", {"sh", "-c", kReport}, kEnv);
           ::_exit(127);
         }
         return wait_for(pid);
       },
       quit_bits, true},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int out = ::fileno(file);
    int status = 0;
    std::thread worker([&] {
      const QuitSignalsBlocked blocked;
      status = kind.run(out);
    });
    worker.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string report = read_all(out);
    if (kind.restart) {
      EXPECT_EQ(report.substr(0, report.find("SigIgn")),
                "own group\n" + mask_line("SigBlk", kind.blocked));
      EXPECT_NE(report.find("\n" + expected_environment), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "own group\n" + mask_line("SigBlk", kind.blocked) + mask_line("SigIgn", 0) +
                            expected_environment + "0\n1\n2\n3\n");
    }
    std::fclose(file);
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(StartChild, AProgramThatCannotRunGivesItsErrorAndLeavesNothingRunning) {
  pid_t pid = 0;
  EXPECT_EQ(start_child({"/nonexistent/program", {}, kEnv}, pid), ENOENT);
  EXPECT_EQ(start_child({"/nonexistent/program", {}, kEnv}, pid, [](pid_t) {}), ENOENT);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace halvern
