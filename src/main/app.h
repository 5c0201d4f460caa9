#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "context.h"

namespace halvern {
class StatusPoller;
}

namespace halvern::shell {

class AssetSchemeHandler;
class MainWindow;
class Tray;

/// The running app: window, bridge, tray and status poller, and the tray menu's actions.
class Application : public QObject {
  Q_OBJECT

 public:
  explicit Application(AppContext context);
  ~Application() override;

  /// Installs what needs the QApplication (the page's scheme handler); an error text on refusal.
  std::optional<QString> init();
  /// The start-up step, run once from the event loop: window, tray, then the status poller.
  void start();

 private:
  void on_menu(const QString& id);

  AppContext context_;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  // Declared last so it stops (and joins) before the tray it feeds goes away.
  std::unique_ptr<StatusPoller> poller_;
};

/// Writes `message` and a line feed to standard error and ends the program with status 101.
[[noreturn]] void fatal(const QString& message);

}  // namespace halvern::shell
