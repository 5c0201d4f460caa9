/*
 * Starts the tray app through a zero-delay timer, so its start-up step runs inside the event loop.
 */
#include <QApplication>
#include <QTimer>

#include "app.h"
#include "qt_app.h"

int main(int argc, char** argv) {
  using namespace halvern::shell;
  return run_qt_app(argc, argv, QStringLiteral("run the tray app: "), [] {
    Application shell;
    QTimer::singleShot(0, &shell, &Application::start);
    return QApplication::exec();
  });
}
