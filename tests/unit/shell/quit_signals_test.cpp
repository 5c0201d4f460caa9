#include "shell/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <string>
#include <thread>

namespace halvern::shell {
namespace {

void marker(int) {}

using Handler = void (*)(int);

Handler disposition(int number) {
  struct sigaction now = {};
  ::sigaction(number, nullptr, &now);
  return now.sa_handler;
}

// nohup and a shell's background jobs start a program with SIGHUP or SIGINT ignored; that must
// hold while the program runs and after, and whatever a signal did before comes back after.
TEST(QuitSignals, EachSignalGetsBackWhatItHadBefore) {
  struct Case {
    int number;
    Handler before;
    bool handled;
  };
  const Case cases[] = {
      {SIGHUP, SIG_IGN, false}, {SIGINT, SIG_IGN, false}, {SIGTERM, SIG_IGN, true},
      {SIGHUP, SIG_DFL, true},  {SIGINT, marker, true},   {SIGTERM, SIG_DFL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.number << " handled " << c.handled);
    struct sigaction original = {};
    ::sigaction(c.number, nullptr, &original);
    ::signal(c.number, c.before);
    {
      QuitSignals quit_signals;
      ASSERT_TRUE(quit_signals.installed());
      if (c.handled) {
        EXPECT_NE(disposition(c.number), c.before);
      } else {
        EXPECT_EQ(disposition(c.number), c.before);
      }
    }
    EXPECT_EQ(disposition(c.number), c.before);
    ::sigaction(c.number, &original, nullptr);
  }
}

// A restart hands the process to the new build (execve) with the signals blocked: one that came
// meanwhile is pending across it, and must reach the new build's handler once that is in place,
// neither lost nor taken by the default action before.
TEST(QuitSignals, ASignalPendingAcrossExecIsDeliveredOnceTheHandlersAreIn) {
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    char program[] = QUIT_SIGNALS_PROBE;
    char* const argv[] = {program, nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls here: the test process has threads.
      ::dup2(out[1], STDOUT_FILENO);
      const QuitSignals::Held held;
      ::raise(number);
      ::execv(program, argv);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, got);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, "received " + std::to_string(number) + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// While Held, a signal waits; it is seen in the pipe (what a restart checks before it hands the
// process over) only once it was let in.
TEST(QuitSignals, HeldKeepsASignalPendingUntilItEnds) {
  QuitSignals quit_signals;
  QSignalSpy received(&quit_signals, &QuitSignals::received);
  {
    const QuitSignals::Held held;
    ::raise(SIGTERM);
    EXPECT_FALSE(QuitSignals::waiting());
  }
  EXPECT_TRUE(QuitSignals::waiting());
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.count() == 1; }, 5000));
  EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
  EXPECT_FALSE(QuitSignals::waiting());
}

}  // namespace
}  // namespace halvern::shell
