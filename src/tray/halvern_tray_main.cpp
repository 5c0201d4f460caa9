#include <QApplication>
#include <QTimer>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/home.h"
#include "shell/fatal.h"
#include "shell/qt_app.h"
#include "tray/restart.h"
#include "tray/tray_app.h"

int main(int argc, char** argv) {
  // Every file the app reads or writes lives under the home; without an absolute one it would
  // work relative to wherever it was started.
  if (!halvern::home_dir()) {
    halvern::shell::fatal(QStringLiteral("halvern-tray: HOME is not set to an absolute directory"));
  }
  using namespace halvern::tray;
  // What the tray starts gets the environment it was started with, taken before any thread runs.
  halvern::set_person_environment(halvern::Environment::of_process().without(RESTART_VARIABLE));
  using halvern::shell::run_qt_app;
  std::vector<std::string> args(argv, argv + argc);
  return run_qt_app(argc, argv, QStringLiteral("run the tray app: "), [&args] {
    TrayApp app(std::move(args));
    QTimer::singleShot(0, &app, &TrayApp::start);
    int code = QApplication::exec();
    // Something ended the loop around the app's own quit (a platform's end of session that came
    // by another way): quit now, which lets a daemon operation in progress finish.
    if (!app.done()) {
      app.quit();
      code = app.done() ? app.exit_code() : QApplication::exec();
    }
    return code;
  });
}
