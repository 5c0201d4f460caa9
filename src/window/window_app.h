#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebEnginePage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/pair_protocol.h"
#include "window/page_assets.h"

class QSocketNotifier;

namespace halvern::window {

class AssetSchemeHandler;
class Bridge;
class ColorSchemeFollower;
class MainWindow;

/// How long a hidden window waits before it tells the tray it is idle, so that a quick close and
/// re-open shows at once while a window left closed gives all of the web engine's memory back.
inline constexpr int WINDOW_LINGER_MS = 60'000;
/// A renderer that dies again this soon after its page was loaded again is not given another
/// load: the window says why instead.
inline constexpr int RENDERER_CRASH_LOOP_MS = 5'000;

/// Writes this build's hello to the tray on standard output, first thing in main().
void say_hello();

/// Moves the tray's pipes off standard input and output, to descriptors the web engine's helper
/// processes (and anything else the window starts) do not inherit, and points 0 and 1 at
/// /dev/null. Every later message to and from the tray uses the moved pipes. Call right after
/// say_hello(), before any thread runs or any process starts; an error text on failure, after
/// which the window cannot speak to the tray.
std::optional<std::string> move_pair_off_standard_io();

/// Keeps the window program's standard error for what needs saying: QtWebEngine's start-up dump
/// (the qt.webenginecontext category, some 20 lines on every start) is turned off, and so are the
/// warnings Qt and the engine give when the program runs without OpenGL as it chooses to
/// (QT_XCB_GL_INTEGRATION=none): no shared context on Qt 6.4, and no GPU found by QtWebEngine
/// 6.8's start-up probe; and Qt 6.8's Wayland text-input warnings (one on each close on GNOME).
/// Logging rules of the person's own (QT_LOGGING_RULES or
/// QT_LOGGING_CONF) leave Qt's log as Qt writes it. Done through Qt's filter rules and message
/// handler, never the environment, which the engine and the programs the window starts inherit.
/// Call before the QApplication exists.
void quiet_engine_log();

/// The window process: the machine page with its bridge, driven by the tray process through the
/// pair's line protocol (shell/pair_protocol.h) on the pipes it got as standard input and output
/// (moved off them by move_pair_off_standard_io()). It says hello at
/// start, acknowledges each open, reports commands in flight, a close, a quit, and being idle
/// (hidden for WINDOW_LINGER_MS with no command in flight); the tray decides when it ends. End of
/// input hides the window at once and ends the process (status 0) once every command in flight
/// has answered; SIGTERM, SIGINT and SIGHUP take the same way (a logout, or `pkill halvern-tray`,
/// signals both programs at once), and a second SIGTERM or SIGINT ends it at once. While hidden,
/// its page is discarded as soon as it has loaded and no command runs.
class WindowApp : public QObject {
  Q_OBJECT

 public:
  explicit WindowApp(PageAssets assets);
  ~WindowApp() override;

  /// Installs what needs the QApplication (the page's scheme handler, which starts the web
  /// engine); an error text on refusal.
  std::optional<QString> init();
  /// Creates the hidden window with its bridge and starts reading standard input.
  void start();

 private:
  void read_input();
  void open(const shell::pair::Open& open);
  void show_window(std::uint64_t open_id);
  void end();
  void on_signal(int signal_number);
  void on_closed();
  void on_lingered();
  void on_busy(bool busy);
  void on_renderer_gone(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
  void rest_if_idle();
  void tell_idle_if_so();

  PageAssets assets_;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  Bridge* bridge_ = nullptr;
  ColorSchemeFollower* scheme_ = nullptr;
  // An open that came before the desktop's colour scheme was known, shown once it is.
  std::optional<std::uint64_t> open_when_scheme_known_;
  // The newest open's activation token, until the window is shown for it.
  std::string activation_token_;
  QSocketNotifier* input_ = nullptr;
  shell::pair::LineReader reader_;
  QTimer linger_;
  bool loaded_ = false;
  bool lingered_ = false;
  bool ending_ = false;
  // A quit signal came: the next SIGTERM or SIGINT ends the process at once.
  bool signalled_ = false;
  // A renderer crash reloads the page once; a second crash before this reload has loaded, or
  // within RENDERER_CRASH_LOOP_MS after, leaves the page saying why until the next open.
  bool reloading_ = false;
  QElapsedTimer reloaded_;
  bool gave_up_ = false;
  bool said_foreign_input_ = false;
};

}  // namespace halvern::window
