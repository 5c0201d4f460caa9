/*
 * Sets up the QApplication around a caller's `run`, with a message handler of its own in place
 * only while the application object is built. File-level variables carry the failure text and the
 * earlier handler to it, since a Qt message handler is a plain function.
 */
#include "shell/qt_app.h"

#include <QApplication>
#include <QDirIterator>
#include <QIcon>

#include "base/version.h"
#include "shell/fatal.h"
#include "shell/identity.h"

namespace halvern::shell {
namespace {

QtMessageHandler qt_default_messages = nullptr;
QString start_failure;

void start_messages(QtMsgType type, const QMessageLogContext& where, const QString& text) {
  if (type == QtFatalMsg) fatal(start_failure + text);
  if (qt_default_messages) qt_default_messages(type, where, text);
}

}  // namespace

QIcon app_icon() {
  QIcon icon;
  QDirIterator sizes(QStringLiteral(":/halvern/app-icon"), QDir::Files);
  while (sizes.hasNext()) icon.addFile(sizes.next());
  return icon;
}

int run_qt_app(int argc, char** argv, const QString& failure, const std::function<int()>& run) {
  // Static because QApplication keeps a reference to the count and uses the array for as long as
  // it lives.
  static char program[] = "halvern-tray";
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : program, nullptr};

  // Set before the handler goes in, which may need it from the first message on.
  start_failure = failure;
  qt_default_messages = qInstallMessageHandler(start_messages);
  QApplication::setApplicationName(QString::fromLatin1(PRODUCT_NAME));
  QApplication::setApplicationVersion(
      QString::fromUtf8(APP_VERSION.data(), static_cast<int>(APP_VERSION.size())));
  QApplication::setOrganizationDomain(QString::fromLatin1(ORGANIZATION_DOMAIN));
  QApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_FILE_NAME));
  QApplication app(qt_argc, qt_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(app_icon());
  // From here on a fatal Qt message takes its usual course, no longer prefixed with the start
  // failure.
  qInstallMessageHandler(qt_default_messages);
  return run();
}

}  // namespace halvern::shell
