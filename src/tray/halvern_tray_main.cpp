#include <QApplication>
#include <QTimer>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/home.h"
#include "shell/fatal.h"
#include "shell/qt_app.h"
#include "shell/quit_signals.h"
#include "tray/restart.h"
#include "tray/tray_app.h"

#ifndef Q_OS_DARWIN
#include "tray/activation.h"
#endif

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
  // Before the QApplication and its threads: the environment is changed only while no other
  // thread can read it, and every thread to come starts with the quit signals blocked, so that
  // only the UI thread takes them (shell/quit_signals.h). One sent meanwhile waits for the
  // handlers.
  StartedAs started{RestartReason::take()};
#ifndef Q_OS_DARWIN
  started.by_bus = started_by_session_bus();
#endif
  halvern::shell::QuitSignals::block_here();
  return run_qt_app(argc, argv, QStringLiteral("run the tray app: "), [&args, started] {
    TrayApp app(std::move(args), started);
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
