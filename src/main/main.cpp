#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "app.h"
#include "asset_scheme.h"
#include "context.h"
#include "identity.h"
#include "manage/version.h"

namespace {

QtMessageHandler qt_default_messages = nullptr;

// While the shell is being built, Qt's own fatal errors (no display, no platform plugin) end the
// app with the start-up failure text instead of an abort.
void shell_start_messages(QtMsgType type, const QMessageLogContext& where, const QString& text) {
  if (type == QtFatalMsg) halvern::shell::fatal(QStringLiteral("run the tray app: ") + text);
  if (qt_default_messages) qt_default_messages(type, where, text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern::shell;

  // Built before the shell exists, so a broken build fails here and never shows half an app.
  QString error;
  std::optional<AppContext> context = build_context(&error);
  if (!context) {
    std::fprintf(stderr, "building the application context failed: %s\n",
                 error.toUtf8().constData());
    return 101;
  }

  register_app_scheme();

  // The app reads no arguments: Qt and the web engine get the program name only, so nothing on
  // the command line (-platform, --remote-debugging-port, --no-sandbox, ...) changes the app.
  // Their environment variables (QT_QPA_PLATFORM, QTWEBENGINE_REMOTE_DEBUGGING) still apply.
  static char program[] = "halvern-tray";
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : program, nullptr};

  qt_default_messages = qInstallMessageHandler(shell_start_messages);
  QApplication::setApplicationName(QString::fromLatin1(PRODUCT_NAME));
  QApplication::setApplicationVersion(QString::fromUtf8(
      halvern::APP_VERSION.data(), static_cast<int>(halvern::APP_VERSION.size())));
  QApplication::setOrganizationDomain(QString::fromLatin1(ORGANIZATION_DOMAIN));
  QApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_FILE_NAME));
  QApplication app(qt_argc, qt_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/halvern/32x32.png")));

  Application shell(std::move(*context));
  if (std::optional<QString> refused = shell.init()) {
    fatal(QStringLiteral("run the tray app: ") + *refused);
  }
  qInstallMessageHandler(qt_default_messages);
  QTimer::singleShot(0, &shell, &Application::start);
  return QApplication::exec();
}
