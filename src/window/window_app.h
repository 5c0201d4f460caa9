#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "window/page_assets.h"

class QSocketNotifier;

namespace halvern::window {

class AssetSchemeHandler;
class Bridge;
class MainWindow;

/// How long a hidden window's process stays before it ends, so that a quick close and re-open
/// shows at once while a window left closed gives all of the web engine's memory back.
inline constexpr int WINDOW_LINGER_MS = 60'000;

/// The window process: the machine page with its bridge, driven by the tray process through
/// standard input. Each input line is a JSON object; {"open": "<daemon base URL>"} loads the page
/// for that address and shows the window. It writes "quit" on standard output when the person
/// asks to quit. End of input ends it; so does staying hidden for WINDOW_LINGER_MS with no command
/// in flight. While hidden, its page is discarded as soon as it has loaded and no command runs.
class WindowApp : public QObject {
  Q_OBJECT

 public:
  explicit WindowApp(PageAssets assets);
  ~WindowApp() override;

  /// Installs what needs the QApplication (the page's scheme handler); an error text on refusal.
  std::optional<QString> init();
  /// Creates the hidden window with its bridge and starts reading standard input.
  void start();

 private:
  void read_input();
  void run(const QByteArray& line);
  void open(const std::string& daemon_url);
  void on_hidden();
  void rest_if_idle();
  void end_if_idle();

  PageAssets assets_;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  Bridge* bridge_ = nullptr;
  QSocketNotifier* input_ = nullptr;
  QByteArray pending_;
  QTimer linger_;
  bool loaded_ = false;
};

}  // namespace halvern::window
