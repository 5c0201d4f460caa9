#include "app.h"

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
#include "fatal.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "menu_effects.h"
#include "opener.h"
#include "status/status_poller.h"
#include "tray.h"
#include "window_process.h"

namespace halvern::shell {
namespace {

constexpr char TRAY_IMAGE[] = ":/halvern/tray.png";

}  // namespace

Application::Application() = default;

Application::~Application() = default;

void Application::start() {
  window_ = std::make_unique<WindowProcess>(window_program());
  connect(window_.get(), &WindowProcess::quit_requested, this, &Application::quit);

  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &Application::on_menu);

  bool show = qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW");
#ifndef Q_OS_MACOS
  // With no tray to show the icon in, the window is the only way to reach the app. The icon
  // stays, for a tray that comes later.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fputs("halvern-tray: no system tray is available; showing the window instead\n", stderr);
    std::fflush(stderr);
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
}

void Application::on_menu(const QString& id) {
  switch (menu_action(id.toStdString())) {
    case MenuAction::Open:
      window_->open(daemon_url());
      break;
    case MenuAction::Browser:
      open_external(account_view_url(HALVERN_DEFAULT_RELAY_URL));
      break;
    case MenuAction::Upgrade:
      try {
        std::thread([] {
          const std::string line = run_menu_upgrade();
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        }).detach();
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

void Application::quit() {
  if (poller_) poller_->request_stop();
  window_->stop();
  QCoreApplication::exit(0);
}

}  // namespace halvern::shell
