// Takes the quit signals as a program does, and prints the first one it receives ("received N"),
// or "nothing" when none came within 10 s. Started by quit_signals_test with a signal pending.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "shell/quit_signals.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  halvern::shell::QuitSignals quit_signals;
  QObject::connect(&quit_signals, &halvern::shell::QuitSignals::received, [](int number) {
    std::printf("received %d\n", number);
    QCoreApplication::exit(0);
  });
  QTimer::singleShot(10'000, [] {
    std::printf("nothing\n");
    QCoreApplication::exit(3);
  });
  return QCoreApplication::exec();
}
