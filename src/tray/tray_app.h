#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace halvern {
class StatusPoller;
}

namespace halvern::tray {

class Tray;
class WindowLauncher;

/// The running app: tray, status poller, the window's process, and the tray menu's actions.
class TrayApp : public QObject {
  Q_OBJECT

 public:
  TrayApp();
  ~TrayApp() override;

  /// The start-up step, run once from the event loop: window, tray, then the status poller.
  void start();

 private:
  void on_menu(const QString& id);
  void quit();

  std::unique_ptr<WindowLauncher> window_;
  std::unique_ptr<Tray> tray_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

}  // namespace halvern::tray
