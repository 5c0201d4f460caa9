#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace halvern {

/// The signals that end a program the way its own Quit does: SIGTERM, SIGINT and SIGHUP. Only a
/// program's UI thread takes them (shell/quit_signals.h); every other thread has them blocked from
/// its first instruction, so that one can never be taken by a thread that would lose it (across a
/// restart's execve, or in a handler that never runs).
sigset_t quit_signal_set();

/// While it lives the calling thread has the quit signals blocked (a signal sent meanwhile stays
/// pending for the UI thread); its earlier mask comes back with its end. A thread starts with the
/// mask of the thread that started it, so one started under it blocks them from its start.
class QuitSignalsBlocked {
 public:
  QuitSignalsBlocked();
  ~QuitSignalsBlocked();
  QuitSignalsBlocked(const QuitSignalsBlocked&) = delete;
  QuitSignalsBlocked& operator=(const QuitSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

/// The one way the app starts a thread of its own (the poller, the menu's upgrade, a command
/// line's reaper, a page command): a `Thread` (std::thread or std::jthread) running `f(args...)`
/// with the quit signals blocked from its first instruction, whichever thread starts it. Throws
/// std::system_error as Thread's constructor does. Threads that libraries start (Qt's, the web
/// engine's) go through the same blocking in the programs on Linux (shell/quit_signals.cpp).
template <class Thread = std::thread, class F, class... Args>
Thread start_thread(F&& f, Args&&... args) {
  const QuitSignalsBlocked blocked;
  return Thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace halvern
