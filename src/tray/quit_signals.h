#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvern::tray {

/// SIGTERM (a logout, `systemctl --user stop`, `kill`), SIGINT (a terminal's Ctrl+C) and SIGHUP
/// (the terminal closing) as Qt signals on the UI thread, so that they end the app the way the
/// menu's Quit does. The handler only writes the signal's number to a pipe; everything else
/// happens in the event loop. One instance per process.
class QuitSignals : public QObject {
  Q_OBJECT

 public:
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

  /// The handlers are in place.
  bool installed() const { return notifier_ != nullptr; }
  /// Ends the process at once by `signal_number`, as it would have without a handler.
  [[noreturn]] static void end_by(int signal_number);

 signals:
  /// One of the signals arrived.
  void received(int signal_number);

 private:
  void read_pipe();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace halvern::tray
