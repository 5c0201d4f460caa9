#include "tray/tray_app.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/address.h"
#include "daemon/machine.h"
#include "manage/binary.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "shell/fatal.h"
#include "shell/opener.h"
#include "shell/stderr_line.h"
#include "status/status_poller.h"
#include "tray/menu_upgrade.h"
#include "tray/notifier.h"
#include "tray/tray.h"
#include "tray/window_launcher.h"

#ifndef Q_OS_DARWIN
#include "shell/identity.h"
#include "tray/activation.h"
#endif

namespace halvern::tray {
namespace {

constexpr char TRAY_IMAGE[] = ":/halvern/tray.png";

// No tray host shows the icon: the window is then the only way to reach the app.
bool no_tray_host() {
#ifdef Q_OS_MACOS
  return false;
#else
  return !QSystemTrayIcon::isSystemTrayAvailable();
#endif
}

}  // namespace

TrayApp::TrayApp() = default;

TrayApp::~TrayApp() {
  if (upgrade_.joinable()) upgrade_.join();
}

void TrayApp::start() {
  const std::optional<std::filesystem::path> program = halvern::window_program();
  window_ = std::make_unique<WindowLauncher>(program ? QString::fromStdString(program->string())
                                                     : QString());
  connect(window_.get(), &WindowLauncher::quit_requested, this, &TrayApp::quit);
  // With no icon to come back through, a closed window would leave the app running unseen.
  connect(window_.get(), &WindowLauncher::closed, this, [this] {
    if (no_tray_host()) quit();
  });
  connect(window_.get(), &WindowLauncher::busy_changed, this, [this](bool busy) {
    if (quitting_ && busy) say_quit_waits();
  });
  connect(window_.get(), &WindowLauncher::ended, this, &TrayApp::finish_quit);

  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) shell::fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &TrayApp::on_menu);
  // People open the menu a moment before they choose Open: the window program starts then, so
  // the window is up sooner. Unused, it ends after its linger time like a closed window.
  connect(tray_.get(), &Tray::menu_opening, window_.get(), &WindowLauncher::prepare);

  bool show = qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW");
  // The icon stays, for a tray that comes later; until then closing the window quits.
  if (no_tray_host()) {
    shell::stderr_line(
        "halvern-tray: no system tray is available; showing the window instead; closing it quits");
    show = true;
  }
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
      upgrade();
      break;
    case MenuAction::Quit:
      quit();
      break;
    case MenuAction::None:
      break;
  }
}

void TrayApp::upgrade() {
  if (quitting_) return;
  if (upgrading_) {
    shell::stderr_line("upgrade failed: the upgrade started from the menu is still running");
    return;
  }
  if (upgrade_.joinable()) upgrade_.join();
  if (!notifier_) notifier_ = std::make_unique<Notifier>(&tray_->icon());
  upgrading_ = true;
  tray_->set_upgrading(true);
  try {
    upgrade_ = std::thread([this] {
      MenuUpgrade run = run_menu_upgrade();
      shell::stderr_line(run.line);
      // Only the UI thread touches the tray and the notifier. A quit meanwhile has hidden the
      // icon: the upgrade then ends unseen.
      QMetaObject::invokeMethod(
          this,
          [this, outcome = std::move(run.outcome)] {
            upgrading_ = false;
            if (!quitting_) {
              tray_->set_upgrading(false);
              notifier_->show(upgrade_notice(outcome.ok, outcome.text));
            }
            finish_quit();
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread, no upgrade: the menu offers it again on the next choice.
    upgrading_ = false;
    tray_->set_upgrading(false);
  }
}

void TrayApp::quit() {
  if (quitting_) return;
  quitting_ = true;
  // The app vanishes at once; what still runs a daemon operation finishes unseen.
  if (tray_) tray_->icon().hide();
  if (poller_) poller_->request_stop();
  if (upgrading_ || window_->busy()) say_quit_waits();
  window_->stop();
  finish_quit();
}

void TrayApp::say_quit_waits() {
  if (std::exchange(said_quit_waits_, true)) return;
  shell::stderr_line("halvern-tray: quitting once the daemon operation in progress has finished");
}

void TrayApp::finish_quit() {
  if (!quitting_ || upgrading_ || window_->running()) return;
  if (upgrade_.joinable()) upgrade_.join();
  QCoreApplication::exit(0);
}

}  // namespace halvern::tray
