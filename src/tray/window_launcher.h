#pragma once

#include <QByteArray>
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
  /// For the hello line, written first thing in the window program's main(): a program that says
  /// nothing in this time is ended.
  int hello_ms = 10'000;
  /// For a window asked to end with no command in flight, before it is killed.
  int grace_ms = 5'000;
  /// For a window asked to end while it reports commands in flight, counted from the request:
  /// the daemon's command line is bounded by RUN_TIME_LIMIT, and the answer needs a moment more.
  int busy_ms = static_cast<int>(RUN_TIME_LIMIT.count()) + 30'000;
};

/// The machine page's window, run as a child process on first open so that a tray whose window
/// was never opened carries no web engine; the two speak the pair's line protocol
/// (shell/pair_protocol.h). The launcher owns the process's life: it drives any window program
/// that speaks this build's protocol, whatever its version (a package upgrade replaces it under a
/// running tray), ends it (by closing its input) when it reports idle or on stop(), and never
/// loses an open: an open is acknowledged, or goes to a fresh process when the one it was meant
/// for ends first, or waits for a tray that speaks the window's protocol (other_protocol()).
/// Window processes run in a process group of their own, so a terminal's Ctrl+C meant for the
/// tray never reaches them. Failures are written on standard error.
class WindowLauncher : public QObject {
  Q_OBJECT

 public:
  explicit WindowLauncher(QString program, LauncherTimes times = {});
  /// Ends what still runs (bounded by the grace time); stop() is the way to let it finish.
  ~WindowLauncher() override;

  /// Shows the window on the machine page for `daemon_url`, starting a process if needed;
  /// `activation_token` is the desktop's token the request came with (pair::Open), or empty.
  void open(const std::string& daemon_url, const std::string& activation_token = {});
  /// Starts a window process with no window shown, so that an open that follows soon finds the
  /// web engine up; unused, it reports idle after its linger time and is ended like any other.
  /// Does nothing while one runs.
  void prepare();
  /// Asks every window process to end; no open is sent after this. `ended` follows once the last
  /// one has gone.
  void stop();
  /// A window process runs, one that was asked to end included.
  bool running() const { return !children_.empty(); }
  /// A window process serves opens (started or ready, not asked to end): an open needs no start.
  bool serving() const { return current_ != nullptr; }
  /// An open has not been acknowledged yet.
  bool open_pending() const { return pending_.has_value(); }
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
  /// The window program speaks another protocol than this tray: the files of a newer (or older)
  /// build are in place, and only a tray of that build can drive it. The open stays pending.
  void other_protocol();
  /// The window went from the screen without the person closing it, or an open could not be
  /// shown: the program is missing, would not start, said no hello, or ended before it showed
  /// the window (twice), or the process showing the window ended (a crash, a kill).
  void lost();

 private:
  struct Child;
  /// Why a process was asked to end, for what its end is reported with.
  enum class Ending { None, Idle, Stopped, NoHello, OtherProtocol };
  // An open not yet acknowledged. Only the newest one is kept: it supersedes an older one.
  struct Pending {
    std::uint64_t id = 0;
    std::string daemon_url;
    std::string activation_token;
    int attempts = 0;
    bool sent = false;
  };

  void launch();
  void read_lines(Child* child, const QByteArray& bytes);
  void handle(Child* child, const std::string& line);
  void greet(Child* child, const std::string& line);
  void send_open();
  void drop_pending();
  void end(Child* child, Ending why);
  void arm_end_timer(Child* child);
  void set_busy(Child* child, bool busy);
  void forget(Child* child);
  void on_finished(Child* child, int code, bool crashed);

  QString program_;
  LauncherTimes times_;
  // Every process not yet reaped. The rules between a child's phase, current_ and pending_:
  // - current_ is null or the one child in phase Starting or Ready; a Retiring child is never
  //   current_, and at most one child is not Retiring.
  // - pending_ is only ever written to current_, and only once it is Ready; while it is
  //   Starting the open waits for its hello. When current_ ends or retires before acknowledging,
  //   pending_ goes to a fresh process (one more attempt), or is dropped with a line on stderr,
  //   or, for a program of another protocol, stays for the tray that will drive it.
  // - Only a child that was Ready is listened to: its busy, quit and (as current_) closed.
  std::vector<std::unique_ptr<Child>> children_;
  Child* current_ = nullptr;
  std::optional<Pending> pending_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  bool said_version_ = false;
};

}  // namespace halvern::tray
