#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <thread>

namespace halvern {
class StatusPoller;
}

namespace halvern::tray {

class Notifier;
class Tray;
class WindowLauncher;

/// The running app: tray, status poller, the window's process, and the tray menu's actions.
/// Quitting never cuts a daemon operation off: the icon and the window go at once, and the event
/// loop ends (status 0) once the window process and the menu's upgrade have finished.
class TrayApp : public QObject {
  Q_OBJECT

 public:
  TrayApp();
  ~TrayApp() override;

  /// The start-up step, run once from the event loop: window, tray, then the status poller.
  void start();

 private:
  void on_menu(const QString& id);
  void upgrade();
  void quit();
  void say_quit_waits();
  void finish_quit();

  // The menu's upgrade runs here, one at a time; joined before the app ends.
  std::thread upgrade_;
  std::atomic<bool> upgrading_ = false;
  bool quitting_ = false;
  bool said_quit_waits_ = false;
  std::unique_ptr<WindowLauncher> window_;
  std::unique_ptr<Tray> tray_;
  // Tells the person how the menu's upgrade went; declared after the tray, whose icon it may
  // use, so that it goes first.
  std::unique_ptr<Notifier> notifier_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

}  // namespace halvern::tray
