#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manage/process.h"

namespace halvern::tray {

/// How long the launcher waits on a window process.
struct LauncherTimes {
  /// For the hello line: a window program that says nothing (or not ours) is not driven.
  int hello_ms = 10'000;
  /// For a window asked to end with no command in flight, before it is killed.
  int grace_ms = 5'000;
  /// For a window asked to end while it reports commands in flight, counted from the request:
  /// the daemon's command line is bounded by RUN_TIME_LIMIT, and the answer needs a moment more.
  int busy_ms = static_cast<int>(RUN_TIME_LIMIT.count()) + 30'000;
};

/// The machine page's window, run as a child process on first open so that a tray whose window
/// was never opened carries no web engine; the two speak the pair's line protocol
/// (shell/pair_protocol.h). The launcher owns the process's life: it drives a process only after
/// its hello matches this build, ends it (by closing its input) when it reports idle or on stop(),
/// and never loses an open: an open is acknowledged, or goes to a fresh process when the one it
/// was meant for ends first. Failures are written on standard error.
class WindowLauncher : public QObject {
  Q_OBJECT

 public:
  explicit WindowLauncher(QString program, LauncherTimes times = {});
  /// Ends what still runs (bounded by the grace time); stop() is the way to let it finish.
  ~WindowLauncher() override;

  /// Shows the window on the machine page for `daemon_url`, starting a process if needed.
  void open(const std::string& daemon_url);
  /// Starts a window process with no window shown, so that an open that follows soon finds the
  /// web engine up; unused, it reports idle after its linger time and is ended like any other.
  /// Does nothing while one runs.
  void prepare();
  /// Asks every window process to end; no open is sent after this. `ended` follows once the last
  /// one has gone.
  void stop();
  /// A window process runs, one that was asked to end included.
  bool running() const { return !children_.empty(); }
  /// A window process reports page commands in flight.
  bool busy() const;

 signals:
  /// The person asked the window to quit the app.
  void quit_requested();
  /// The person closed the window.
  void closed();
  /// busy() changed.
  void busy_changed(bool busy);
  /// After stop(): the last window process has gone.
  void ended();

 private:
  struct Child;
  struct Pending {
    std::uint64_t id = 0;
    std::string daemon_url;
    int attempts = 0;
    bool sent = false;
  };

  void launch();
  void read_lines(Child* child);
  void handle(Child* child, const std::string& line);
  void send_open();
  void refuse(Child* child, const QString& why);
  void end(Child* child);
  void arm_end_timer(Child* child);
  void set_busy(Child* child, bool busy);
  void forget(Child* child);
  void on_finished(Child* child, int code, bool crashed);

  QString program_;
  LauncherTimes times_;
  std::vector<std::unique_ptr<Child>> children_;
  // The process opens go to; null when none runs or every one was asked to end.
  Child* current_ = nullptr;
  // The newest open not yet acknowledged; an older one is superseded by it.
  std::optional<Pending> pending_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

}  // namespace halvern::tray
