#include "tray/window_launcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/threads.h"
#include "base/version.h"
#include "support/temp_home.h"

namespace halvern::tray {
namespace {

using halvern::testing::TempHome;
using halvern::testing::write_file;

// Short times, so the cases that wait for a time limit stay quick.
constexpr LauncherTimes TIMES{.hello_ms = 5000, .grace_ms = 300, .busy_ms = 20000};

/// Window programs played by small shell scripts. Each run numbers itself ($n, from 1) and logs
/// what it does to a shared file, one "<n> <event>" line each.
class Launcher : public ::testing::Test {
 protected:
  /// A fake window program: `body` runs after the prelude, which defines
  ///   log TEXT     append "<n> TEXT" to the log
  ///   hello [V]    say this build's hello (or one of version V)
  ///   ack LINE     acknowledge the open in LINE
  ///   serve        log each line read as "got LINE", acknowledge opens, log "eof" at the end
  QString fake(const std::string& body) {
    const auto path = home_.dir() / "window";
    const std::string dir = home_.dir().string();
    write_file(path,
               "#!/bin/sh\n"
               "dir='" +
                   dir +
                   "'\n"
                   "n=1; while ! mkdir \"$dir/run.$n\" 2>/dev/null; do n=$((n + 1)); done\n"
                   "log() { printf '%s %s\\n' \"$n\" \"$*\" >> \"$dir/log\"; }\n"
                   "hello() { printf '{\"protocol\":1,\"type\":\"hello\",\"version\":\"%s\"}\\n' "
                   "\"${1:-" +
                   std::string(APP_VERSION) +
                   "}\"; }\n"
                   "ack() { printf '{\"id\":%s,\"type\":\"opened\"}\\n' "
                   "\"$(printf '%s\\n' \"$1\" | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\"; }\n"
                   "serve() { while IFS= read -r line; do log \"got $line\"; ack \"$line\"; done; "
                   "log eof; }\n" +
                   body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return QString::fromStdString(path.string());
  }

  std::vector<std::string> log() const {
    std::ifstream in(home_.dir() / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool logged(const std::string& line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::vector<std::string> lines_of(const std::string& name) const {
    std::ifstream in(home_.dir() / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int runs() const {
    int n = 0;
    while (std::filesystem::exists(home_.dir() / ("run." + std::to_string(n + 1)))) ++n;
    return n;
  }

  static std::string open_line(int id, const std::string& url) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":"open","url":")" + url + R"("})";
  }

  TempHome home_;
};

TEST_F(Launcher, AMissingProgramIsReportedAndTheNextOpenTriesAgain) {
  for (const QString& program : {QString(), QStringLiteral("/nonexistent/halvern-tray-window")}) {
    SCOPED_TRACE(program.toStdString());
    WindowLauncher launcher(program, TIMES);
    ::testing::internal::CaptureStderr();
    launcher.open("http://127.0.0.1:7777");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !launcher.running(); }, 10000));
    launcher.open("http://127.0.0.1:7777");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !launcher.running(); }, 10000));
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string expected =
        program.isEmpty() ? "halvern-tray: cannot open the window: "
                            "halvern-tray-window is not installed beside "
                          : "halvern-tray: cannot open the window: " + program.toStdString() + ": ";
    EXPECT_EQ(said.find(expected), 0u) << said;
    EXPECT_NE(said.find(expected, 1), std::string::npos) << said;
  }
}

TEST_F(Launcher, AnOpenWhoseProcessDiesBeforeAcknowledgingGoesToAFreshProcess) {
  // The first run reads the open and crashes; the second serves.
  const QString program = fake(
      "hello\n"
      "if [ \"$n\" = 1 ]; then IFS= read -r line; log \"got $line\"; kill -9 $$; fi\n"
      "serve");
  WindowLauncher launcher(program, TIMES);
  ::testing::internal::CaptureStderr();
  launcher.open("http://127.0.0.1:7777");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return logged("2 got " + open_line(1, "http://127.0.0.1:7777")); }, 20000));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log(), (std::vector<std::string>{"1 got " + open_line(1, "http://127.0.0.1:7777"),
                                             "2 got " + open_line(1, "http://127.0.0.1:7777")}));
  EXPECT_NE(said.find("halvern-tray: the window process crashed"), std::string::npos) << said;

  // Acknowledged, an open is done with: the next one goes to the same process.
  launcher.open("http://127.0.0.1:7778");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return logged("2 got " + open_line(2, "http://127.0.0.1:7778")); }, 20000));
  EXPECT_EQ(runs(), 2);
}

TEST_F(Launcher, AProgramThatAlwaysDiesGetsOneRetryPerOpen) {
  const QString program = fake("hello\nIFS= read -r line\nlog \"got $line\"\nexit 3");
  WindowLauncher launcher(program, TIMES);
  ::testing::internal::CaptureStderr();
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs() == 2 && !launcher.running(); }, 20000));
  QTest::qWait(500);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs(), 2);
  EXPECT_NE(said.find("halvern-tray: the window process ended twice before it showed the window"),
            std::string::npos)
      << said;
}

TEST_F(Launcher, AnOpenWhileItsProcessEndsGoesToAFreshProcess) {
  // Idle once it has shown the window; asked to end, it takes its time and reads nothing more.
  const QString program = fake(
      "hello\n"
      "IFS= read -r line; log \"got $line\"; ack \"$line\"\n"
      "if [ \"$n\" = 2 ]; then serve; exit; fi\n"
      "printf '{\"type\":\"idle\"}\\n'\n"
      "IFS= read -r line || log eof\n"
      "sleep 3\n"
      "log exit\n");
  // Given time to end, so that it is not killed early.
  LauncherTimes times = TIMES;
  times.grace_ms = 20000;
  WindowLauncher launcher(program, times);
  launcher.open("http://a");
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 eof"); }, 20000));
  launcher.open("http://b");
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("2 got " + open_line(2, "http://b")); }, 20000));
  // Sent to a fresh process at once, not left for the ending one and retried after it exits.
  EXPECT_EQ(log(), (std::vector<std::string>{"1 got " + open_line(1, "http://a"), "1 eof",
                                             "2 got " + open_line(2, "http://b")}));
}

TEST_F(Launcher, AProcessStartedAheadServesTheOpenThatFollowsAndIdlesOutUnused) {
  // Started before any open; idle right away unless an open comes first.
  const QString program = fake(
      "log start\n"
      "hello\n"
      "if [ \"$n\" = 2 ]; then printf '{\"type\":\"idle\"}\\n'; fi\n"
      "serve");
  WindowLauncher launcher(program, TIMES);
  launcher.prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 start"); }, 20000));
  launcher.prepare();  // one process at a time
  launcher.open("http://a");
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 got " + open_line(1, "http://a")); }, 20000));
  EXPECT_EQ(runs(), 1);

  // Once it has gone, the next one started ahead and left unused is ended when it says idle.
  launcher.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.running(); }, 20000));
  WindowLauncher again(program, TIMES);
  again.prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("2 eof"); }, 20000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !again.running(); }, 20000));
}

TEST_F(Launcher, GarbageAndOversizedLinesAreIgnored) {
  // Only this build's messages after the hello count; a line over the cap is dropped whole, its
  // tail (a quit) with it.
  const QString program = fake(
      "printf '{\"type\":\"quit\"}\\n'\n"
      "echo 'some library talking'\n"
      "hello\n"
      "printf 'not json\\n[\"quit\"]\\n{\"type\":\"quit\"\\n\\n{\"type\":\"bye\"}\\n'\n"
      "head -c 70000 /dev/zero | tr '\\0' x; printf '{\"type\":\"quit\"}\\n'\n"
      "printf '{\"type\":\"closed\"}\\n'\n"
      "serve");
  WindowLauncher launcher(program, TIMES);
  QSignalSpy quit(&launcher, &WindowLauncher::quit_requested);
  QSignalSpy closed(&launcher, &WindowLauncher::closed);
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.count() == 1; }, 20000));
  // Still driven: the open was sent after the hello.
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 got " + open_line(1, "http://h")); }, 20000));
  EXPECT_EQ(quit.count(), 0);
}

TEST_F(Launcher, AWindowProgramOfAnotherVersionButThisProtocolIsDriven) {
  // What a package upgrade leaves while the tray runs: a newer window program beside it.
  WindowLauncher launcher(fake("hello 9.9.9\nserve"), TIMES);
  ::testing::internal::CaptureStderr();
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 got " + open_line(1, "http://h")); }, 20000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !launcher.open_pending(); }, 20000));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("/window is version 9.9.9 and this tray version " + std::string(APP_VERSION) +
                      "; both speak protocol 1"),
            std::string::npos)
      << said;
}

TEST_F(Launcher, AWindowProgramOfAnotherProtocolKeepsTheOpenForATrayOfItsBuild) {
  WindowLauncher launcher(
      fake("printf '{\"protocol\":2,\"type\":\"hello\",\"version\":\"0.3.0\"}\\n'\n"
           "serve"),
      TIMES);
  QSignalSpy other(&launcher, &WindowLauncher::other_protocol);
  QSignalSpy lost(&launcher, &WindowLauncher::lost);
  ::testing::internal::CaptureStderr();
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return other.count() == 1 && !launcher.running(); }, 20000));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("is version 0.3.0 with protocol 2, and this tray is version " +
                      std::string(APP_VERSION) + " with protocol 1"),
            std::string::npos)
      << said;
  // Never driven, never started again, and the open waits for the tray that can drive it.
  EXPECT_EQ(log(), std::vector<std::string>{"1 eof"});
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(launcher.open_pending());
  EXPECT_EQ(lost.count(), 0);
}

TEST_F(Launcher, EachEndOfAWindowProcessIsReportedAsWhatWasSeen) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const Case cases[] = {
      // A program that says nothing is ended after its hello time, and once more after its grace
      // time when it does not go; neither is a crash, nor is another build blamed.
      {"no hello",
       "exec sleep 30",
       {"said no hello within 1 s; ending it",
        "the window process did not end within 0.3 s after it was asked to; ending it"},
       {"crashed", "build"}},
      {"crash after the window showed",
       "hello\nIFS= read -r line; ack \"$line\"\nsleep 0.5\nkill -9 $$",
       {"halvern-tray: the window process crashed"},
       {"did not end"}},
      // A window program ends by itself on a quit signal; one ended by it (a second signal) was
      // ended, not crashed.
      {"ended by SIGTERM after the window showed",
       "hello\nIFS= read -r line; ack \"$line\"\nsleep 0.5\nkill -TERM $$",
       {"halvern-tray: the window process was ended by SIGTERM"},
       {"crashed", "did not end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_.dir());
    std::filesystem::create_directories(home_.dir());
    LauncherTimes times = TIMES;
    times.hello_ms = 1000;
    WindowLauncher launcher(fake(c.script), times);
    QSignalSpy lost(&launcher, &WindowLauncher::lost);
    ::testing::internal::CaptureStderr();
    launcher.open("http://h");
    // Either way nothing is on screen any more, and the app is told so once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lost.count() == 1 && !launcher.running(); }, 20000));
    QTest::qWait(300);
    const std::string said = ::testing::internal::GetCapturedStderr();
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << said;
    for (const std::string& text : c.never) EXPECT_EQ(said.find(text), std::string::npos) << said;
    EXPECT_EQ(lost.count(), 1);
    EXPECT_EQ(runs(), 1);
  }
}

TEST_F(Launcher, TheWindowRunsInAProcessGroupOfItsOwn) {
  // A terminal's Ctrl+C goes to the tray's group; the window must not be in it.
  WindowLauncher launcher(fake("log \"group $(cut -d' ' -f5 /proc/$$/stat) $$\"\nhello\nserve"),
                          TIMES);
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("1 got " + open_line(1, "http://h")); }, 20000));
  std::istringstream words(log().front());
  std::string run, label;
  long group = 0, pid = 0;
  words >> run >> label >> group >> pid;
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
  EXPECT_EQ(group, pid);
}

// The window program starts as every child of the app does (base/spawn.h): its protocol pipes
// and standard error alone, whatever library of the tray opened a descriptor without
// close-on-exec (libcurl's wake-up socketpair); no signal blocked or ignored, whatever the tray's
// thread had; and the person's environment as the tray was started with it, not the tray's own
// as it is now, with the engine's flag noted for the window program alone. It lists its own
// descriptors through the ls it becomes.
TEST_F(Launcher, TheWindowGetsItsPipesNoMaskAndThePersonsEnvironmentOnly) {
  int leaky[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaky), 0);
  const Environment before = person_environment();
  set_person_environment(Environment(
      {"ONLY=the person's", "PATH=/usr/bin:/bin", "QTWEBENGINE_CHROMIUM_FLAGS=--lang=de"}));
  WindowLauncher launcher(fake("s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)\n"
                               "printf '%s\\n%s\\n' \"$s0\" \"$s1\" > \"$dir/std\"\n"
                               // read by the shell itself: while it waits for a child
                               // of its own, such as grep, dash blocks every signal
                               "while IFS= read -r l; do case $l in SigBlk:* | SigIgn:*)\n"
                               "printf '%s\\n' \"$l\";; esac; done < /proc/$$/status"
                               " > \"$dir/mask\"\n"
                               "tr '\\0' '\\n' < /proc/$$/environ > \"$dir/env\"\n"
                               "exec ls /proc/self/fd > \"$dir/fds\""),
                          TIMES);
  {
    // As a worker of the tray would start it: quit signals blocked.
    const QuitSignalsBlocked blocked;
    launcher.open("http://h");
  }
  set_person_environment(before);
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines_of("fds").size() >= 4; }, 20000));
  ::close(leaky[0]);
  ::close(leaky[1]);
  const std::vector<std::string> standard = lines_of("std");
  ASSERT_EQ(standard.size(), 2u);
  EXPECT_EQ(standard[0].rfind("pipe:", 0), 0u) << standard[0];
  EXPECT_EQ(standard[1].rfind("pipe:", 0), 0u) << standard[1];
  // 3 is the directory ls lists.
  EXPECT_EQ(lines_of("fds"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(lines_of("mask"),
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  EXPECT_EQ(lines_of("env"),
            (std::vector<std::string>{
                "ONLY=the person's", "PATH=/usr/bin:/bin",
                "QTWEBENGINE_CHROMIUM_FLAGS=--lang=de --no-unsandboxed-zygote",
                R"(HALVERN_ENGINE_ONLY_ENV={"QTWEBENGINE_CHROMIUM_FLAGS":"--lang=de"})"}));
}

TEST_F(Launcher, StopLetsABusyWindowFinishAndThenEnds) {
  // Busy when asked to end: it answers its command (1.5 s), reports idle work, then exits.
  const QString program = fake(
      "hello\n"
      "IFS= read -r line; ack \"$line\"\n"
      "printf '{\"busy\":true,\"type\":\"busy\"}\\n'\n"
      "IFS= read -r line || log eof\n"
      "sleep 1.5\n"
      "log answered\n"
      "printf '{\"busy\":false,\"type\":\"busy\"}\\n'\n");
  WindowLauncher launcher(program, TIMES);
  QSignalSpy ended(&launcher, &WindowLauncher::ended);
  launcher.open("http://h");
  ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.busy(); }, 20000));
  launcher.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 20000));
  EXPECT_EQ(log(), (std::vector<std::string>{"1 eof", "1 answered"}));
  EXPECT_FALSE(launcher.busy());
  EXPECT_FALSE(launcher.running());
  // Stopped, it opens nothing more.
  launcher.open("http://h");
  EXPECT_FALSE(launcher.running());
}

}  // namespace
}  // namespace halvern::tray
