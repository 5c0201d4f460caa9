#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "app.h"
#include "base/version.h"
#include "fatal.h"
#include "identity.h"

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

  // The app reads no arguments: Qt gets the program name only, so nothing on the command line
  // (-platform, ...) changes the app. Qt's environment variables (QT_QPA_PLATFORM) still apply.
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
  qInstallMessageHandler(qt_default_messages);

  Application shell;
  QTimer::singleShot(0, &shell, &Application::start);
  return QApplication::exec();
}
