#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manage/process.h"
#include "menu/content.h"
#include "tray/restart.h"

namespace halvern {
class StatusPoller;
}
namespace halvern::shell {
class QuitSignals;
}

namespace halvern::tray {

class Activation;
class HostWatch;
class Notifier;
class Tray;
class WindowLauncher;

/// How this process came to run, read in main() before any thread exists (reading it changes the
/// environment).
struct StartedAs {
  RestartReason restart;
  /// The session bus started it for its name (a launcher's Activate, the login entry).
  bool by_bus = false;
};

/// The running app: tray, status poller, the window's process, and the tray menu's actions.
/// Every way of ending takes one path, quit(): the menu's Quit and the window's, SIGTERM, SIGINT
/// and SIGHUP, and the session's end (Qt's Quit event). Quitting never cuts a daemon operation
/// off: the icon and the window go at once, the launcher's name is let go, and the event loop
/// ends once the window process and the menu's upgrade have finished. A SIGTERM or SIGINT after
/// an earlier quit signal ends the process at once.
///
/// When a package upgrade has replaced the app under it (its own file, or a window program of
/// another protocol), the app starts its new build in its place once nothing runs, and hands it
/// the open that found out. The new build claims the launcher's name first thing; a copy the bus
/// started meanwhile finds it taken and ends (or, when it took the name first, the restarted app
/// hands it the open and ends).
class TrayApp : public QObject {
  Q_OBJECT

 public:
  /// `args`: the command line the app was started with, for a restart.
  explicit TrayApp(std::vector<std::string> args = {}, StartedAs started = {});
  ~TrayApp() override;

  /// The start-up step, run once from the event loop, in this order: claim the launcher's bus
  /// name (or leave it to its owner and end), take the quit signals, make the window launcher,
  /// make the tray (its icon shows once a tray host is there, also when one comes later), show
  /// the window when asked to (or when no tray came within a short wait), start the status
  /// poller, and on macOS follow the bundle's reopen.
  void start();
  /// Ends the app as the menu's Quit does.
  void quit();
  /// The quit has run its course: the event loop was asked to end for good.
  bool done() const { return phase_ == Phase::Done; }
  /// The status to exit with once done.
  int exit_code() const { return exit_code_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  /// The app's life, one way only: Running, then Restarting or Quitting (Restarting may still
  /// turn into Quitting), then Done. A quit signal is SIGTERM, SIGINT or SIGHUP, taken by the UI
  /// thread alone (shell/quit_signals.h) and acted on from the event loop (on_signal).
  enum class Phase {
    /// The icon shows and the poller feeds it; opens go to the window, and the menu's upgrade
    /// may start. A quit signal quits: Quitting.
    Running,
    /// A new build is to replace this one (execve) once nothing runs. The icon and the window
    /// are gone and the poller is stopped, but the launcher's name is kept: a launcher's open
    /// meanwhile becomes the pending open (handover_.open), which the new build shows. Any quit,
    /// a quit signal included, turns it into Quitting. From the handover's start to the new
    /// build's QuitSignals a quit signal is held pending, and the new build quits on it.
    Restarting,
    /// Like Restarting, but the name is let go at once, opens are dropped, and the end is the
    /// event loop's with exit_code_. A SIGHUP changes nothing; a SIGTERM or SIGINT when a quit
    /// signal came before (signalled_) ends the process at once, by that signal, leaving the
    /// daemon's command line and the window program to finish on their own.
    Quitting,
    /// The event loop was asked to end, or the process was handed to the new build. Reached
    /// only once no window process and no menu upgrade runs (at start, also when a copy the bus
    /// started finds the name taken). A quit signal is ignored.
    Done,
  };

  /// The menu's upgrade, one at a time. It starts only while Running; it may still run in every
  /// phase but Done. Touched on the UI thread only: its thread reports back by a queued call.
  struct Upgrade {
    std::thread thread;
    bool running = false;
    /// Once it has ended, the refresh whose cycle the menu waits for: the item stays "Upgrading
    /// the daemon…" and disabled until what a cycle begun after the end polled is in the menu,
    /// so that it is never offered for a daemon that has just been upgraded.
    std::optional<std::uint64_t> awaiting_refresh;
  };

  /// The wait at start for a tray to show the icon in, when there was none.
  struct HostWait {
    /// The window has been shown for want of a tray (or there was no wait): from now on, with
    /// still no icon, closing the window or losing it ends the app.
    bool over = false;
    /// On X11, looks for an XEmbed tray while there is no icon.
    QTimer* xembed = nullptr;
  };

  /// What the new build is told at the handover. Set on entering Restarting, read only by
  /// hand_over(); meaningless in every other phase.
  struct Handover {
    /// Show the window at start: the open that found the new build, or one that came meanwhile.
    bool open = false;
    /// The window program spoke another protocol (a second restart for that would not help).
    bool protocol = false;
  };

  // start(), step by step. claim_name() and show_window_at_start() are false when the app has
  // ended already (the name's owner takes the open; a window with no tray could not show).
  bool claim_name();
  void take_quit_signals();
  void make_window_launcher();
  void make_tray();
  void follow_tray_hosts();
  bool show_window_at_start();
  void end_host_wait();
  void show_icon();
  /// No icon has been made yet: no tray has shown itself since the start.
  bool no_tray_host() const;
  void start_poller();
  void follow_reopen();

  void on_menu(const QString& id);
  /// Shows the window; `activation_token` is the one the request came with (pair::Open).
  void open_window(const std::string& activation_token = {});
  std::string host_token();
  void prepare_window();
  void upgrade();
  void on_upgraded(const Outcome& outcome);
  void on_view(const std::optional<TrayView>& view, std::uint64_t refreshes);
  void on_signal(int signal_number);
  void on_window_lost();
  void on_other_protocol();
  bool leaves_name_to_owner();
  void restart_for_new_build(bool open, bool protocol);
  void leave(Phase phase);
  void say_quit_waits();
  void finish_quit();
  void hand_over();

  std::vector<std::string> args_;
  std::optional<ProgramFile> program_file_;
  StartedAs started_;
  Phase phase_ = Phase::Running;
  Handover handover_;
  Upgrade upgrade_;
  HostWait wait_;
  // Set by the first quit signal, in any phase, and never cleared: from then on a SIGTERM or
  // SIGINT ends the process at once (Quitting).
  bool signalled_ = false;
  // The line "quitting once the daemon operation in progress has finished" (or the restart's
  // like it) has been written: it is written at most once per process.
  bool said_quit_waits_ = false;
  // 0, or 1 once the app ends for a fault (the window lost with no tray to fall back on, a
  // handover that could not start the new build). Read when Done.
  int exit_code_ = 0;
  shell::QuitSignals* signals_ = nullptr;
  Activation* activation_ = nullptr;
  HostWatch* hosts_ = nullptr;
  // The tray host's last token passed on with an open (host_token()).
  QByteArray last_host_token_;
  std::unique_ptr<WindowLauncher> window_;
  std::unique_ptr<Tray> tray_;
  // Tells the person how the menu's upgrade went; declared after the tray, whose icon it may
  // use, so that it goes first.
  std::unique_ptr<Notifier> notifier_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

}  // namespace halvern::tray
