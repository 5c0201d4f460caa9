// The window program: the machine page and its command bridge, started by the tray program on
// the first open and driven through standard input (see WindowApp).
#include <QApplication>
#include <QByteArray>
#include <QQuickWindow>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/environment.h"
#include "base/home.h"
#include "shell/engine_env.h"
#include "shell/fatal.h"
#include "shell/qt_app.h"
#include "shell/stderr_line.h"
#include "window/asset_scheme.h"
#include "window/page_assets.h"
#include "window/window_app.h"

namespace {

// The page is one small local document: it needs no GPU. Without an OpenGL integration Qt never
// loads Mesa nor makes the shared GL context at start, and Qt Quick composes the view in
// software, so QtWebEngine draws in software too. That takes about 400 ms off a first open here
// (bench/README.md) and the GL compositor's work off every frame while the window is shown. A
// choice the person made in the environment stands, and ours never reaches what the window
// starts: that gets the person's environment as taken before this (shell/engine_env.h), and Qt
// Quick's setting is given through its API.
void prefer_software_drawing() {
#ifndef Q_OS_MACOS
  halvern::shell::EngineOnlyEnvironment::set_unless_present("QT_XCB_GL_INTEGRATION", "none");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") &&
      !qEnvironmentVariableIsSet("QMLSCENE_DEVICE")) {
    QQuickWindow::setSceneGraphBackend(QStringLiteral("software"));
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern::window;
  using halvern::shell::fatal;
  using halvern::shell::run_qt_app;
  using halvern::shell::stderr_line;

  // First of all: the tray waits for this line, and only so long, while a cold start on a slow
  // disk spends its time below.
  say_hello();
  // The web engine's helper processes, and any program the window starts, would otherwise
  // inherit the tray's pipes as their standard input and output, and could speak to the tray.
  if (const std::optional<std::string> error = move_pair_off_standard_io()) {
    fatal(QStringLiteral("halvern-tray-window: ") + QString::fromStdString(*error));
  }
  // The person's environment, before anything changes the process's and before any thread runs.
  halvern::set_person_environment(halvern::shell::EngineOnlyEnvironment::take());
  // Where each open's activation token goes later, while the engine's threads run
  // (MainWindow::bring_forward): made now, so that setting it then only replaces a value. Empty
  // is no token to Qt, and a token the program was started with was not meant for a later open.
  qputenv("XDG_ACTIVATION_TOKEN", QByteArray());

  if (!halvern::home_dir()) {
    fatal(QStringLiteral("halvern-tray-window: HOME is not set to an absolute directory"));
  }

  // Built before the shell exists, so a broken build fails here and never shows half a window.
  QString error;
  std::optional<PageAssets> assets = load_page_assets(&error);
  if (!assets) {
    stderr_line("building the application context failed: " + error.toStdString());
    return 101;
  }

  // The tray may be gone when the window writes to it; that must not end the window mid-command.
  std::signal(SIGPIPE, SIG_IGN);
  register_app_scheme();
  prefer_software_drawing();
  quiet_engine_log();

  return run_qt_app(argc, argv, QStringLiteral("run the window: "), [&assets] {
    WindowApp window(std::move(*assets));
    if (std::optional<QString> refused = window.init()) {
      fatal(QStringLiteral("run the window: ") + *refused);
    }
    window.start();
    return QApplication::exec();
  });
}
