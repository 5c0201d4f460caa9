#include "manage/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "manage/binary.h"
#include "manage/install.h"
#include "support/bounded_call.h"
#include "support/eventually.h"
#include "test_support.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// One argument per line, so a test can see exactly what arrived.
constexpr const char* kEchoArgs = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";

using DaemonCmd = testing::HomeFixture;

TEST_F(DaemonCmd, FailsWithoutStartingAnythingWhenNotInstalled) {
  const Outcome got = daemon_cmd({"upgrade"}, here());
  EXPECT_EQ(got, (Outcome{false, target().string() + " is not installed"}));
  EXPECT_FALSE(fs::exists(home_ / ".local"));

  // A dangling link is not an installed binary either.
  fs::create_directories(bin_dir());
  fs::create_symlink(root_ / "missing", target());
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()),
            (Outcome{false, target().string() + " is not installed"}));
}

TEST_F(DaemonCmd, ShowsATargetThatIsNotUtf8WithReplacementCharacters) {
  set_env("HOME", "/nowhere/h\xFFme");
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()),
            (Outcome{false, "/nowhere/h\xEF\xBF\xBDme/.local/bin/halvern is not installed"}));
}

TEST_F(DaemonCmd, JoinsStdoutThenStderrAndTrimsTheEnds) {
  install_standin();
  set_env("HALVERN_STANDIN_STDOUT", "a\n");
  set_env("HALVERN_STANDIN_STDERR", "b\n");
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{true, "a\nb"}));
}

TEST_F(DaemonCmd, ANonZeroExitIsAFailureWithTheOutput) {
  install_standin();
  set_env("HALVERN_STANDIN_STDOUT", "boom\n");
  set_env("HALVERN_STANDIN_EXIT", "3");
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{false, "boom"}));

  set_env("HALVERN_STANDIN_STDOUT", "");
  set_env("HALVERN_STANDIN_EXIT", "1");
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{false, ""}));
}

TEST_F(DaemonCmd, DeathByASignalIsAFailureWithTheOutputSoFar) {
  install_standin();
  set_env("HALVERN_STANDIN_STDERR", "dying\n");
  set_env("HALVERN_STANDIN_SIGNAL", "KILL");
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{false, "dying"}));
}

TEST_F(DaemonCmd, PassesEachArgumentLiterallyWithNoShell) {
  install_script(kEchoArgs);
  const fs::path marker = root_ / "x";
  const std::string tricky = "a b; $(touch " + marker.string() + ") `touch " + marker.string() +
                             "` \"q\" * | && > " + marker.string();
  const Outcome got = daemon_cmd({tricky, "", "second"}, here());
  EXPECT_EQ(got, (Outcome{true, tricky + "\n\nsecond"}));
  EXPECT_FALSE(fs::exists(marker));
}

// The environment handed in is all the child gets, whatever the process's own environment
// holds meanwhile: the window program's engine settings live there.
TEST_F(DaemonCmd, GivesTheChildNullInputExactlyTheEnvironmentHandedInAndTheDirectory) {
  install_script(
      "if read line; then echo \"read $line\"; else echo eof; fi\n"
      "pwd\n"
      "exec /usr/bin/env\n");
  set_env("MANAGE_TEST_VALUE", "the process's value");
  set_env("QTWEBENGINE_CHROMIUM_FLAGS", "--engine-only");
  const std::vector<std::string> handed = {"HOME=" + home_.string(),
                                           "MANAGE_TEST_VALUE=the person's value",
                                           "QTWEBENGINE_CHROMIUM_FLAGS=--person's own"};
  const Outcome got = daemon_cmd({}, Environment(handed));
  ASSERT_TRUE(got.ok) << got.text;
  std::istringstream lines(got.text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "eof");
  std::getline(lines, line);
  EXPECT_EQ(line, fs::current_path().string());
  std::vector<std::string> given;
  while (std::getline(lines, line)) {
    if (line.rfind("PWD=", 0) != 0) given.push_back(line);  // the shell's own
  }
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, handed);
}

TEST_F(DaemonCmd, DrainsLargeOutputOnBothStreamsWithoutStalling) {
  // Eight pipe buffers on stderr before anything on stdout: reading the streams one after the
  // other would leave the child blocked on a full pipe.
  constexpr std::size_t kSize = 512 * 1024;
  install_script("head -c " + std::to_string(kSize) +
                 " /dev/zero | tr '\\0' e >&2\n"
                 "head -c " +
                 std::to_string(kSize) + " /dev/zero | tr '\\0' o\n");
  const Outcome got = daemon_cmd({}, here());
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.text.size(), 2 * kSize);
  EXPECT_EQ(got.text, std::string(kSize, 'o') + std::string(kSize, 'e'));
}

TEST_F(DaemonCmd, DecodesEachStreamLossilyAndTrimsUnicodeWhiteSpace) {
  // stdout ends inside a two-byte sequence whose second byte opens stderr: each stream decodes
  // on its own, so both halves become U+FFFD rather than joining into one character.
  install_script(
      "printf '\\302\\240\\342\\200\\203 a\\377b \\303'\n"
      "printf '\\251 c\\342\\200\\250\\343\\200\\200\\n' >&2\n");
  EXPECT_EQ(daemon_cmd({}, here()), (Outcome{true,
                                             "a\xEF\xBF\xBD"
                                             "b \xEF\xBF\xBD\xEF\xBF\xBD c"}));
}

TEST_F(DaemonCmd, AStartFailureGivesTheSystemsErrorText) {
  fs::create_directories(target());  // an entry that exists but cannot be executed
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{false, os_error_text(EACCES)}));

  fs::remove(target());
  testing::write_file(target(), "no interpreter line\n");
  fs::permissions(target(), fs::perms(0755));
  EXPECT_EQ(daemon_cmd({"upgrade"}, here()), (Outcome{false, os_error_text(ENOEXEC)}));
}

TEST_F(DaemonCmd, RestartAndUpgradeRunTheirArgumentLists) {
  install_script(kEchoArgs);
  EXPECT_EQ(restart_daemon(here()), (Outcome{true, "service\ninstall"}));
  EXPECT_EQ(upgrade_daemon(here()), (Outcome{true, "upgrade"}));
}

TEST_F(DaemonCmd, RestartAndUpgradeFailWhenNothingIsInstalled) {
  const Outcome want{false, target().string() + " is not installed"};
  EXPECT_EQ(restart_daemon(here()), want);
  EXPECT_EQ(upgrade_daemon(here()), want);
}

// Runs from several threads at once must not hand one child's pipe to another child: a leaked
// write end would show up in the child's descriptor list and delay the other run's end of file.
TEST_F(DaemonCmd, ConcurrentRunsKeepTheirPipesToThemselves) {
  install_script("echo \"$1\"\nexec ls /proc/self/fd\n");
  const Outcome baseline = daemon_cmd({"base"}, here());
  ASSERT_TRUE(baseline.ok) << baseline.text;
  ASSERT_EQ(baseline.text.substr(0, 5), "base\n");
  const std::string fds = baseline.text.substr(4);

  constexpr int kThreads = 6, kRuns = 8;
  std::vector<std::vector<Outcome>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        for (int r = 0; r < kRuns; ++r)
          results[t].push_back(daemon_cmd({"t" + std::to_string(t)}, here()));
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kRuns));
    for (const Outcome& got : results[t]) {
      EXPECT_EQ(got, (Outcome{true, "t" + std::to_string(t) + fds}));
    }
  }
}

// A worker thread with blocked signals, in a process that ignores SIGPIPE, must still start
// the child with nothing blocked and SIGPIPE at its default action.
TEST(RunProgram, StartsTheChildWithDefaultSignalHandling) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Outcome got;
  std::thread worker([&got] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    got = run_program("/bin/sh", {"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"}, here());
  });
  worker.join();
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_TRUE(got.ok) << got.text;
  const std::size_t blocked = got.text.find("SigBlk:\t");
  const std::size_t ignored = got.text.find("SigIgn:\t");
  ASSERT_NE(blocked, std::string::npos);
  ASSERT_NE(ignored, std::string::npos);
  EXPECT_EQ(std::stoull(got.text.substr(blocked + 8, 16), nullptr, 16), 0u) << got.text;
  const unsigned long long pipe_bit = 1ULL << (SIGPIPE - 1);
  EXPECT_EQ(std::stoull(got.text.substr(ignored + 8, 16), nullptr, 16) & pipe_bit, 0u) << got.text;
}

TEST(RunProgram, LeavesNoDescriptorsOpenInTheCaller) {
  const auto count_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = count_fds();
  EXPECT_TRUE(run_program("/bin/sh", {"-c", "echo out; echo err >&2"}, here()).ok);
  EXPECT_FALSE(run_program("/nonexistent/program", {}, here()).ok);
  EXPECT_EQ(count_fds(), before);
}

TEST(RunProgram, RunsThePathItselfWithoutSearchingThePath) {
  EXPECT_EQ(run_program("sh", {"-c", "echo hi"}, here()), (Outcome{false, os_error_text(ENOENT)}));
  EXPECT_EQ(run_program("/bin/sh", {"-c", "echo hi"}, here()), (Outcome{true, "hi"}));
}

using namespace std::chrono_literals;

// The text with each run of 64 or more of one byte written as "<count×byte>", so that large
// outputs compare and print in a few characters.
std::string squeezed(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = text.find_first_not_of(text[i], i);
    if (end == std::string::npos) end = text.size();
    if (end - i >= 64) {
      out += "<" + std::to_string(end - i) + "x" + text[i] + ">";
    } else {
      out.append(text, i, end - i);
    }
    i = end;
  }
  return out;
}

// Runs `run` on a thread of its own and waits a generous while for it: a run that is still going
// then counts as blocked, and the process whose PID `pid_file` holds is killed so that the run
// (and the test) can end either way. The deadline only tells blocked from returned.
std::optional<Outcome> run_watched(const std::function<Outcome()>& run, const fs::path& pid_file) {
  std::future<Outcome> running = std::async(std::launch::async, run);
  if (running.wait_for(30s) == std::future_status::ready) return running.get();
  const std::string pid = read_file(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  running.wait();
  return std::nullopt;
}

class RunLimits : public testing::HomeFixture {
 protected:
  fs::path pid_file() const { return root_ / "pid"; }
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root_ / name;
    testing::write_script(path, body);
    return path;
  }
};

// A program that starts a daemon without redirecting its output exits at once, but the daemon
// holds the pipes for as long as it runs, quiet or writing without end: the answer must come with
// the program's exit.
TEST_F(RunLimits, AnswersWhenTheProgramExitsThoughWhatItStartedHoldsTheOutput) {
  struct Case {
    std::string name;
    std::string left_behind;
  };
  for (const Case& c : {Case{"quiet", "sleep 600"}, Case{"flooding", "yes"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file());
    const fs::path starter = script(
        c.name, c.left_behind + " &\necho $! > '" + pid_file().string() + "'\necho started >&2\n");
    const std::optional<Outcome> got =
        run_watched([&] { return run_program(starter.string(), {}, here()); }, pid_file());
    const std::string pid = read_file(pid_file());
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);  // what was left behind, when the run did return
    ASSERT_TRUE(got.has_value()) << "still waiting long after the program exited";
    EXPECT_TRUE(got->ok);
    EXPECT_TRUE(got->text.size() >= 7 && got->text.substr(got->text.size() - 7) == "started")
        << squeezed(got->text.substr(0, 100));
  }
}

// After the program has ended, what it left running in its group may write on without end: the
// file it writes to holds about OUTPUT_CAP at most, and the writer is neither stopped nor failed.
TEST_F(RunLimits, OutputLeftBehindStaysBoundedAndItsWriterRunsOn) {
  const fs::path starter =
      script("leaves-a-writer",
             "(sleep 1; while :; do head -c 65536 /dev/zero || exit 1; sleep 0.01; done) &\n"
             "echo $! > '" +
                 pid_file().string() + "'\necho started\n");
  EXPECT_EQ(run_program(starter.string(), {}, here()), (Outcome{true, "started"}));
  const pid_t writer = std::stoi(read_file(pid_file()));
  const pid_t group = ::getpgid(writer);
  const std::string output = "/proc/" + std::to_string(writer) + "/fd/1";
  off_t most = 0;
  bool ran_on = true;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end;) {
    struct stat file{};
    if (::stat(output.c_str(), &file) != 0) {
      ran_on = false;
      break;
    }
    most = std::max(most, file.st_size);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(ran_on) << "the writer was ended";
  EXPECT_LE(most, static_cast<off_t>(2 * OUTPUT_CAP));
}

// A TMPDIR left over from another session (gone, a file, a place nobody may write) changes
// nothing: the output goes to /tmp.
TEST_F(RunLimits, OutputGoesToTmpWhenTmpdirCannotHoldIt) {
  const fs::path file = root_ / "a-file";
  testing::write_file(file, "");
  for (const std::string& tmpdir :
       {(root_ / "gone").string(), file.string(), std::string("/proc"), std::string("relative")}) {
    SCOPED_TRACE(tmpdir);
    set_env("TMPDIR", tmpdir);
    EXPECT_EQ(run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, here()),
              (Outcome{false, "out\nerr"}));
  }
}

// With no place to keep the output at all (here /tmp made read-only in a mount namespace of its
// own), the program still runs and its outcome is its own; the text says plainly what was lost.
TEST_F(RunLimits, WithNowhereToKeepTheOutputTheProgramStillRunsAndTheTextSaysWhy) {
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    const std::string command = "echo lost; exit " + std::to_string(status);
    const Outcome got = run_program(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -o bind,ro /tmp /tmp 2>/dev/null || exit 77; TMPDIR=/gone exec \"$0\" run /bin/sh "
         "-c \"$1\"",
         MANAGE_PROBE, command},
        here());
    if (!got.ok && (got.text.empty() || got.text.find('{') == std::string::npos)) {
      GTEST_SKIP() << "no mount namespace here: " << got.text;
    }
    const auto reply = nlohmann::json::parse(got.text);
    EXPECT_EQ(reply["ok"], status == 0);
    EXPECT_EQ(reply["text"], "The app could not keep the output of sh -c " + command +
                                 " (tried /gone: " + os_error_text(ENOENT) +
                                 "; /tmp: " + os_error_text(EROFS) + ")");
  }
}

TEST_F(RunLimits, EndsAProgramPastItsTimeLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // exec keeps the PID that the script wrote down; an ignored SIGTERM survives exec, so the
  // last case is only ended by the SIGKILL after the grace.
  const std::string note_pid = "echo $$ > '" + pid_file().string() + "'\n";
  const std::vector<Case> cases = {
      {"quiet", note_pid + "exec sleep 600\n", "quiet did not finish within 1 s"},
      {"talker", note_pid + "echo partial\necho more >&2\nexec sleep 600\n",
       "partial\nmore\ntalker did not finish within 1 s"},
      {"stubborn", note_pid + "trap '' TERM\necho partial\nexec sleep 600\n",
       "partial\nstubborn --flag did not finish within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file());
    const fs::path program = script(c.name, c.body);
    const std::vector<std::string> args =
        c.name == "stubborn" ? std::vector<std::string>{"--flag"} : std::vector<std::string>{};
    const std::optional<Outcome> got =
        run_watched([&] { return run_program(program.string(), args, here(), 1s); }, pid_file());
    ASSERT_TRUE(got.has_value()) << "not ended at its time limit";
    EXPECT_EQ(*got, (Outcome{false, c.want}));
    // Ended and reaped: the PID names no process any more.
    EXPECT_NE(::kill(std::stoi(read_file(pid_file())), 0), 0);
  }
}

// Ended means gone, or dead and waiting for a parent to reap it (the container's init may not).
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// What the program started for the run goes with it; a helper left running would otherwise hold
// on with nobody waiting, out of reach of the terminal's Ctrl+C too.
TEST_F(RunLimits, EndsWhatTheProgramStartedWithItAtTheTimeLimit) {
  const fs::path helper_file = root_ / "helper";
  const fs::path program =
      script("starter", "sleep 600 &\necho $! > '" + helper_file.string() + "'\necho $$ > '" +
                            pid_file().string() + "'\nexec sleep 600\n");
  const std::optional<Outcome> got =
      run_watched([&] { return run_program(program.string(), {}, here(), 1s); }, pid_file());
  const std::string helper = read_file(helper_file);
  ASSERT_FALSE(helper.empty());
  const pid_t helper_pid = std::stoi(helper);
  const bool helper_ended = testing::eventually([&] { return ended(helper_pid); });
  if (!helper_ended) ::kill(helper_pid, SIGKILL);
  ASSERT_TRUE(got.has_value()) << "not ended at its time limit";
  EXPECT_EQ(*got, (Outcome{false, "starter did not finish within 1 s"}));
  EXPECT_TRUE(helper_ended) << "the helper it started still runs";
}

std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

// Ctrl+C in a terminal sends SIGINT to its foreground process group: the app gets it, the
// command line it runs does not. Run in a forked child that leads a group of its own, so the
// SIGINT it sends to that group reaches nothing outside this test. The child catches SIGINT
// rather than ignoring it: an ignored signal would stay ignored in the program across exec.
TEST_F(RunLimits, TheProgramRunsInAProcessGroupOfItsOwn) {
  const fs::path go = root_ / "go";
  const fs::path program = script(
      "grouped", "echo $$ > '" + pid_file().string() + "'\n" +
                     "read -r stat < /proc/$$/stat\nset -- ${stat##*) }\necho \"$$ $3\"\n" +
                     "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho finished\n");
  const testing::BoundedCall got = testing::call_bounded([&]() -> std::string {
    if (::setpgid(0, 0) != 0) return "setpgid failed";
    struct sigaction counting{};
    counting.sa_handler = count_interrupt;
    ::sigaction(SIGINT, &counting, nullptr);
    std::future<Outcome> run =
        std::async(std::launch::async, [&] { return run_program(program.string(), {}, here()); });
    if (!testing::eventually([&] { return !read_file(pid_file()).empty(); }))
      return "the program never started";
    ::kill(0, SIGINT);
    if (!testing::eventually([] { return interrupts.load() > 0; })) return "no SIGINT arrived";
    testing::write_file(go, "");
    const Outcome out = run.get();
    return std::to_string(::getpgrp()) + " " + (out.ok ? "ok " : "failed ") + out.text;
  });
  ASSERT_STREQ(testing::to_string(got.end), "returned");
  // "<test's group> ok <program's pid> <program's group>\nfinished"
  std::istringstream words(got.value);
  std::string test_group, ok, pid, group, last;
  words >> test_group >> ok >> pid >> group >> last;
  EXPECT_EQ(ok, "ok") << got.value;
  EXPECT_EQ(last, "finished") << got.value;
  EXPECT_EQ(group, pid) << got.value;
  EXPECT_NE(group, test_group) << got.value;
}

TEST(RunProgram, NamesTheLimitInItsLargestWholeUnit) {
  EXPECT_EQ(limit_text(RUN_TIME_LIMIT), "10 min");
  EXPECT_EQ(limit_text(1min), "1 min");
  EXPECT_EQ(limit_text(90s), "90 s");
  EXPECT_EQ(limit_text(1s), "1 s");
  EXPECT_EQ(limit_text(1500ms), "1500 ms");
}

// The cut keeps the first OUTPUT_CAP bytes of each stream and marks it on a line of its own; the
// rest is still read, so the program runs to its end.
TEST(RunProgram, CapsEachStreamAndMarksTheCut) {
  ASSERT_EQ(OUTPUT_CAP, 1048576u);
  ASSERT_EQ(CUT_MARKER, "[output cut at 1 MiB]");
  const auto run = [](const std::string& script) {
    const Outcome got = run_program("/bin/sh", {"-c", script}, here());
    return (got.ok ? "ok " : "failed ") + squeezed(got.text);
  };
  const std::string flood = "head -c 3145728 /dev/zero | tr '\\0' o";
  EXPECT_EQ(run(flood + "; echo end >&2"), "ok <1048576xo>\n[output cut at 1 MiB]\nend");
  EXPECT_EQ(run(flood + "; " + flood + " >&2; exit 3"),
            "failed <1048576xo>\n[output cut at 1 MiB]\n<1048576xo>\n[output cut at 1 MiB]");
  EXPECT_EQ(run("head -c 1048576 /dev/zero | tr '\\0' o"), "ok <1048576xo>");
}

// Run in a child process that a growing memory ends, so a missing cap cannot exhaust the machine.
TEST(RunProgram, AnEndlessFloodIsCappedAndEndedAtTheLimit) {
  const testing::BoundedCall got = testing::call_bounded(
      [] {
        const Outcome out = run_program("/usr/bin/yes", {}, here(), 1s);
        return (out.ok ? "ok " : "failed ") + out.text;
      },
      30s, std::size_t{256} << 20);
  ASSERT_STREQ(testing::to_string(got.end), "returned");
  std::string lines = "failed ";
  for (std::size_t i = 0; i < OUTPUT_CAP / 2; ++i) lines += "y\n";
  const std::string tail = "[output cut at 1 MiB]\nyes did not finish within 1 s";
  ASSERT_EQ(got.value.size(), lines.size() + tail.size()) << squeezed(got.value.substr(0, 200));
  EXPECT_TRUE(got.value.compare(0, lines.size(), lines) == 0);
  EXPECT_EQ(got.value.substr(lines.size()), tail);
}

// Descriptors a library opened without close-on-exec stay in this process, and the output goes
// to files, not pipes, which would die with this process and take the child with them.
TEST(RunProgram, TheChildGetsOnlyItsStandardStreams) {
  const Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  const Outcome got = run_program(
      "/bin/sh",
      {"-c", "for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done; exec ls /proc/self/fd"}, here());
  ASSERT_TRUE(got.ok) << got.text;
  std::istringstream lines(got.text);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 7u) << got.text;
  EXPECT_EQ(seen[0], "/dev/null");
  for (const std::string& output : {seen[1], seen[2]}) {
    EXPECT_TRUE(output.rfind("/", 0) == 0 && output.find(" (deleted)") != std::string::npos)
        << output;
  }
  // 3 is the directory ls lists.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A command line, once started, runs to its end when the process that started it dies (killed,
// out of memory, a lost display): it writes on into output nobody reads any more. The caller
// here is a forked copy of this test, killed while the program writes a line every 100 ms.
TEST_F(RunLimits, AProgramRunsToItsEndAfterItsCallerIsKilled) {
  const fs::path go = root_ / "go";
  const fs::path marker = root_ / "marker";
  const fs::path program =
      script("writer",
             "echo $$ > '" + pid_file().string() + "'\ni=0\n" + "while [ ! -e '" + go.string() +
                 "' ]; do echo \"line $i\"; echo \"note $i\" >&2; i=$((i+1)); sleep 0.1; done\n" +
                 "for i in 1 2 3; do echo after; echo after >&2; sleep 0.1; done\n" +
                 "echo ended > '" + marker.string() + "'\n");
  const Environment env = here();
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    run_program(program.string(), {}, env);
    ::_exit(0);
  }
  const bool started = testing::eventually([&] { return !read_file(pid_file()).empty(); }, 20s);
  ::kill(caller, SIGKILL);
  int status = 0;
  ::waitpid(caller, &status, 0);
  ASSERT_TRUE(started) << "the program never started";
  const pid_t writer = std::stoi(read_file(pid_file()));
  testing::write_file(go, "");
  const bool ran_to_its_end =
      testing::eventually([&] { return read_file(marker) == "ended\n"; }, 20s);
  if (!ran_to_its_end) ::kill(writer, SIGKILL);
  EXPECT_TRUE(ran_to_its_end) << "the program died with its caller";
}

}  // namespace
}  // namespace halvern
