#include <QApplication>
#include <QTimer>

#include "shell/qt_app.h"
#include "tray/tray_app.h"

int main(int argc, char** argv) {
  using namespace halvern::tray;
  using halvern::shell::run_qt_app;
  return run_qt_app(argc, argv, QStringLiteral("run the tray app: "), [] {
    TrayApp app;
    QTimer::singleShot(0, &app, &TrayApp::start);
    return QApplication::exec();
  });
}
