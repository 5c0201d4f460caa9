#pragma once

#include <signal.h>

#include <QObject>

#include "base/threads.h"

class QSocketNotifier;

namespace halvern::shell {

/// SIGTERM (a logout, `systemctl --user stop`, `kill`), SIGINT (a terminal's Ctrl+C) and SIGHUP
/// (the terminal closing) as Qt signals on the UI thread, so that they end a program the way its
/// own Quit does. The handler only writes the signal's number to a pipe; everything else happens
/// in the event loop. One instance per process.
///
/// What holds, in both programs: only the UI thread (the one that constructs QuitSignals) ever has
/// the signals unblocked. Every other thread has them blocked from its first instruction: the
/// app's own threads start through start_thread (base/threads.h), and on Linux every thread a
/// library starts (Qt's, the web engine's) goes through the same blocking (quit_signals.cpp). A
/// signal sent to the process is therefore taken by the UI thread alone, or waits pending while
/// that thread holds it (Held). Handing the process over to another program (execve) must not
/// lose a signal: the pipe does not survive it, a blocked, pending signal does. So the tray blocks
/// the signals first thing in main() (block_here) and Held on the UI thread keeps any signal
/// pending across the execve until the next program's QuitSignals lets it in.
class QuitSignals : public QObject {
  Q_OBJECT

 public:
  /// Installs the handlers (SIGHUP and SIGINT only where they are not ignored: nohup, a job
  /// started in the background), then lets the signals in on the calling thread, which delivers
  /// one that waited blocked.
  explicit QuitSignals(QObject* parent = nullptr);
  /// Gives each signal back the disposition it had before.
  ~QuitSignals() override;

  /// The handlers are in place.
  bool installed() const { return notifier_ != nullptr; }
  /// Ends the process at once by `signal_number`, as it would have without a handler.
  [[noreturn]] static void end_by(int signal_number);
  /// Blocks the signals on the calling thread and on every thread it starts from now on.
  static void block_here();
  /// A signal has come and its number waits in the pipe, not yet read by the event loop.
  static bool waiting();

  /// While it lives the calling thread takes none of the signals (they stay pending); threads it
  /// starts meanwhile keep them blocked. The thread's earlier mask comes back with its end.
  using Held = QuitSignalsBlocked;

 signals:
  /// One of the signals arrived.
  void received(int signal_number);

 private:
  void read_pipe();

  QSocketNotifier* notifier_ = nullptr;
  struct sigaction before_[3] = {};
  bool handled_[3] = {};
};

}  // namespace halvern::shell
