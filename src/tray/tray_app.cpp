#include "tray/tray_app.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/address.h"
#include "daemon/machine.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "shell/fatal.h"
#include "shell/opener.h"
#include "shell/stderr_line.h"
#include "status/status_poller.h"
#include "tray/menu_upgrade.h"
#include "tray/tray.h"
#include "tray/window_launcher.h"

#ifndef Q_OS_DARWIN
#include "shell/identity.h"
#include "tray/activation.h"
#endif

namespace halvern::tray {
namespace {

constexpr char TRAY_IMAGE[] = ":/halvern/tray.png";

}  // namespace

TrayApp::TrayApp() = default;

TrayApp::~TrayApp() = default;

void TrayApp::start() {
  window_ = std::make_unique<WindowLauncher>(window_program());
  connect(window_.get(), &WindowLauncher::quit_requested, this, &TrayApp::quit);

  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) shell::fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &TrayApp::on_menu);

  bool show = qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW");
#ifndef Q_OS_MACOS
  // With no tray to show the icon in, the window is the only way to reach the app. The icon
  // stays, for a tray that comes later.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    shell::stderr_line("halvern-tray: no system tray is available; showing the window instead");
    show = true;
  }
#endif
  if (show) window_->open(daemon_url());

  // The poller's thread never touches the tray: each change travels as a queued call.
  Tray* tray = tray_.get();
  poller_ = std::make_unique<StatusPoller>([tray](TrayView view) {
    QMetaObject::invokeMethod(
        tray, [tray, view = std::move(view)] { tray->replace(view); }, Qt::QueuedConnection);
  });

#ifndef Q_OS_DARWIN
  // A launcher's start reaches the running app as the menu's "open" (macOS's Finder does this
  // itself). A copy that finds the name taken, or no session bus, runs on as it is.
  auto* activation = new Activation(QString::fromLatin1(shell::APP_ID), this);
  connect(activation, &Activation::activated, this, [this] { on_menu(QStringLiteral("open")); });
  activation->claim();
#endif
}

void TrayApp::on_menu(const QString& id) {
  switch (menu_action(id.toStdString())) {
    case MenuAction::Open:
      window_->open(daemon_url());
      break;
    case MenuAction::Browser:
      shell::open_external(account_view_url(HALVERN_DEFAULT_RELAY_URL));
      break;
    case MenuAction::Upgrade:
      try {
        std::thread([] { shell::stderr_line(run_menu_upgrade()); }).detach();
      } catch (const std::system_error&) {
        // No thread, no upgrade: the menu offers it again on the next choice.
      }
      break;
    case MenuAction::Quit:
      quit();
      break;
    case MenuAction::None:
      break;
  }
}

void TrayApp::quit() {
  if (poller_) poller_->request_stop();
  window_->stop();
  QCoreApplication::exit(0);
}

}  // namespace halvern::tray
