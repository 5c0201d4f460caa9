#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace halvern {
class StatusPoller;
}

namespace halvern::shell {

class Tray;
class WindowProcess;

/// The running app: tray, status poller, the window's process, and the tray menu's actions.
class Application : public QObject {
  Q_OBJECT

 public:
  Application();
  ~Application() override;

  /// The start-up step, run once from the event loop: window, tray, then the status poller.
  void start();

 private:
  void on_menu(const QString& id);
  void quit();

  std::unique_ptr<WindowProcess> window_;
  std::unique_ptr<Tray> tray_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

}  // namespace halvern::shell
