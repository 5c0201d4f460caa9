#include "window/main_window.h"

#include <qpa/qplatformnativeinterface.h>

#include <QByteArray>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QWindow>

#include "shell/identity.h"
#include "window/app_page.h"
#include "window/asset_scheme.h"

#ifdef Q_OS_MACOS
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#else
#include <QShortcut>
#endif

namespace halvern::window {

MainWindow::MainWindow(QWebEngineProfile* profile) {
  setObjectName(QStringLiteral("main"));
  setPage(new AppPage(profile, this));
  setWindowTitle(QString::fromLatin1(shell::PRODUCT_NAME));
  resize(1100, 720);

  const auto close = [this] {
    hide();
    emit hidden();
  };
#ifdef Q_OS_MACOS
  // The standard application menu, whose Close Window and Quit items carry Cmd+W and Cmd+Q.
  auto* bar = new QMenuBar(nullptr);
  QMenu* file = bar->addMenu(QStringLiteral("File"));
  QAction* close_item = file->addAction(QStringLiteral("Close Window"));
  close_item->setShortcut(QKeySequence::Close);
  connect(close_item, &QAction::triggered, this, close);
  QAction* quit_item = file->addAction(QStringLiteral("Quit %1").arg(shell::PRODUCT_NAME));
  quit_item->setMenuRole(QAction::QuitRole);
  quit_item->setShortcut(QKeySequence::Quit);
  connect(quit_item, &QAction::triggered, this, &MainWindow::quit_requested);
#else
  // The platform's Close and Quit keys (Ctrl+W and Ctrl+Q on the common desktops).
  connect(new QShortcut(QKeySequence::Close, this), &QShortcut::activated, this, close);
  connect(new QShortcut(QKeySequence::Quit, this), &QShortcut::activated, this,
          &MainWindow::quit_requested);
#endif
}

namespace {

void use_activation_token(const std::string& token) {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QLatin1String("wayland"))) {
    // Qt's Wayland plugin activates with XDG_ACTIVATION_TOKEN at the next requestActivate() and
    // then removes it; it has no other way in. The variable was put in place at start, while no
    // other thread ran (see main), so this replaces an entry of the environment array glibc
    // already made for it rather than growing it under the engine's threads; and what this
    // program starts gets the environment it started with (base/environment.h), never a token.
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
  } else if (platform == QLatin1String("xcb")) {
    // The startup id goes on the window as _NET_STARTUP_ID at its next show, whose time tells
    // the window manager that a person asked for it.
    // Qt hands its integration's functions out untyped; void (*)() converts to any other.
    using SetStartupId = void (*)(const char*);
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    const auto function =
        native ? native->nativeResourceFunctionForIntegration("setstartupid") : nullptr;
    if (function) {
      reinterpret_cast<SetStartupId>(reinterpret_cast<void (*)()>(function))(token.c_str());
    }
  }
}

}  // namespace

void MainWindow::open_page(const std::string& daemon_url) { load(page_address(daemon_url)); }

void MainWindow::bring_forward(const std::string& activation_token) {
  if (!activation_token.empty()) use_activation_token(activation_token);
  show();
  raise();
  activateWindow();
}

void MainWindow::renew_decoration() {
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
  QWindow* window = windowHandle();
  // Frame margins of its own mean the decoration is Qt's: a compositor's is not counted there.
  if (window == nullptr || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ||
      window->frameMargins().isNull()) {
    return;
  }
  // Without a frame for a moment, in one turn of the event loop: Qt lets the decoration go and
  // makes a new one when the frame comes back (at the next show, for a hidden window).
  const Qt::WindowFlags flags = window->flags();
  window->setFlags(flags | Qt::FramelessWindowHint);
  window->setFlags(flags);
#endif
}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
  emit hidden();
}

}  // namespace halvern::window
