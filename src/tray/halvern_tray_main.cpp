#include <QApplication>
#include <QTimer>

#include "base/home.h"
#include "shell/fatal.h"
#include "shell/qt_app.h"
#include "tray/tray_app.h"

int main(int argc, char** argv) {
  // Every file the app reads or writes lives under the home; without an absolute one it would
  // work relative to wherever it was started.
  if (!halvern::home_dir()) {
    halvern::shell::fatal(QStringLiteral("halvern-tray: HOME is not set to an absolute directory"));
  }
  using namespace halvern::tray;
  using halvern::shell::run_qt_app;
  return run_qt_app(argc, argv, QStringLiteral("run the tray app: "), [] {
    TrayApp app;
    QTimer::singleShot(0, &app, &TrayApp::start);
    return QApplication::exec();
  });
}
