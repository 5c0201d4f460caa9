#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/restart.h"

namespace halvern {
class StatusPoller;
}

namespace halvern::tray {

class Activation;
class Notifier;
class QuitSignals;
class Tray;
class WindowLauncher;

/// The running app: tray, status poller, the window's process, and the tray menu's actions.
/// Every way of ending takes one path, quit(): the menu's Quit and the window's, SIGTERM, SIGINT
/// and SIGHUP, and the session's end (Qt's Quit event). Quitting never cuts a daemon operation
/// off: the icon and the window go at once, the launcher's name is let go, and the event loop
/// ends once the window process and the menu's upgrade have finished. A second SIGTERM or SIGINT
/// meanwhile ends the process at once.
///
/// When a package upgrade has replaced the app under it (its own file, or a window program of
/// another protocol), the app starts its new build in its place once nothing runs, and hands it
/// the open that found out.
class TrayApp : public QObject {
  Q_OBJECT

 public:
  /// `args`: the command line the app was started with, for a restart.
  explicit TrayApp(std::vector<std::string> args = {});
  ~TrayApp() override;

  /// The start-up step, run once from the event loop: window, tray, then the status poller.
  void start();
  /// Ends the app as the menu's Quit does.
  void quit();
  /// The quit has run its course: the event loop was asked to end for good.
  bool done() const { return done_; }
  /// The status to exit with once done.
  int exit_code() const { return exit_code_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_menu(const QString& id);
  void open_window();
  void prepare_window();
  void upgrade();
  void on_signal(int signal_number);
  void on_window_lost();
  void on_other_protocol();
  void restart_for_new_build(bool open, bool protocol);
  void leave();
  void say_quit_waits();
  void finish_quit();

  std::vector<std::string> args_;
  std::optional<ProgramFile> program_file_;
  RestartReason started_by_;
  // The menu's upgrade runs here, one at a time; joined before the app ends.
  std::thread upgrade_;
  std::atomic<bool> upgrading_ = false;
  bool quitting_ = false;
  bool said_quit_waits_ = false;
  bool done_ = false;
  int exit_code_ = 0;
  // Set when the app ends to start its new build; open_after_restart_: with the window shown.
  bool restarting_ = false;
  bool restart_for_protocol_ = false;
  bool open_after_restart_ = false;
  QuitSignals* signals_ = nullptr;
  Activation* activation_ = nullptr;
  std::unique_ptr<WindowLauncher> window_;
  std::unique_ptr<Tray> tray_;
  // Tells the person how the menu's upgrade went; declared after the tray, whose icon it may
  // use, so that it goes first.
  std::unique_ptr<Notifier> notifier_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

}  // namespace halvern::tray
