// Sets, from the environment, what only code can set before the window program's QApplication,
// to measure it without changing the program. Preloaded into the window program:
//
//   g++ -std=c++20 -O1 -shared -fPIC -o /tmp/libqt_attributes_shim.so bench/qt_attributes_shim.cpp
//   \
//     $(pkg-config --cflags --libs Qt6Quick Qt6WebEngineCore) -Wl,--no-as-needed
//   LD_PRELOAD=/tmp/libqt_attributes_shim.so HALVERN_BENCH_QT_ATTRIBUTES=quick-software,no-share-gl
//   ...
//
// Linked against Qt WebEngine Core, its initializer runs after that library's own (which asks for
// OpenGL), and before main.
#include <QCoreApplication>
#include <QQuickWindow>
#include <QWebEngineProfile>
#include <cstdlib>
#include <cstring>

__attribute__((constructor)) static void bench_attributes() {
  const char* given = std::getenv("HALVERN_BENCH_QT_ATTRIBUTES");
  if (!given) return;
  // A use of the library, so that the linker keeps it as a dependency (and the order above).
  volatile auto keep = &QWebEngineProfile::defaultProfile;
  (void)keep;
  if (std::strstr(given, "no-share-gl")) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
  }
  if (std::strstr(given, "quick-software")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
}
