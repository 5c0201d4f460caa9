// The window program: the machine page and its command bridge, started by the tray program on
// the first open and driven through standard input (see WindowApp).
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <utility>

#include "asset_scheme.h"
#include "base/version.h"
#include "fatal.h"
#include "identity.h"
#include "page_assets.h"
#include "window_app.h"

namespace {

QtMessageHandler qt_default_messages = nullptr;

void window_start_messages(QtMsgType type, const QMessageLogContext& where, const QString& text) {
  if (type == QtFatalMsg) halvern::shell::fatal(QStringLiteral("run the window: ") + text);
  if (qt_default_messages) qt_default_messages(type, where, text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern::shell;

  // Built before the shell exists, so a broken build fails here and never shows half a window.
  QString error;
  std::optional<PageAssets> assets = load_page_assets(&error);
  if (!assets) {
    std::fprintf(stderr, "building the application context failed: %s\n",
                 error.toUtf8().constData());
    return 101;
  }

  // The tray may be gone when the window writes to it; that must not end the window mid-command.
  std::signal(SIGPIPE, SIG_IGN);
  register_app_scheme();

  // Qt and the web engine get the program name only, so nothing on the command line
  // (--remote-debugging-port, --no-sandbox, ...) changes the window. Their environment variables
  // (QT_QPA_PLATFORM, QTWEBENGINE_REMOTE_DEBUGGING) still apply.
  static char program[] = "halvern-tray-window";
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : program, nullptr};

  qt_default_messages = qInstallMessageHandler(window_start_messages);
  QApplication::setApplicationName(QString::fromLatin1(PRODUCT_NAME));
  QApplication::setApplicationVersion(QString::fromUtf8(
      halvern::APP_VERSION.data(), static_cast<int>(halvern::APP_VERSION.size())));
  QApplication::setOrganizationDomain(QString::fromLatin1(ORGANIZATION_DOMAIN));
  QApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_FILE_NAME));
  QApplication app(qt_argc, qt_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/halvern/32x32.png")));

  WindowApp window(std::move(*assets));
  if (std::optional<QString> refused = window.init()) {
    fatal(QStringLiteral("run the window: ") + *refused);
  }
  qInstallMessageHandler(qt_default_messages);
  window.start();
  return QApplication::exec();
}
