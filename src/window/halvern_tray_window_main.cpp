// The window program: the machine page and its command bridge, started by the tray program on
// the first open and driven through standard input (see WindowApp).
#include <QApplication>
#include <QByteArray>
#include <csignal>
#include <cstdio>
#include <utility>

#include "base/home.h"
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
// choice the person made in the environment stands.
void prefer_software_drawing() {
#ifndef Q_OS_MACOS
  for (const auto& [name, value] :
       {std::pair{"QT_XCB_GL_INTEGRATION", "none"}, std::pair{"QT_QUICK_BACKEND", "software"}}) {
    if (!qEnvironmentVariableIsSet(name)) qputenv(name, value);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern::window;
  using halvern::shell::fatal;
  using halvern::shell::run_qt_app;
  using halvern::shell::stderr_line;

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
