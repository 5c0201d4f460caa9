#include "tray/tray_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <csignal>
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
#include "manage/process.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "shell/fatal.h"
#include "shell/opener.h"
#include "shell/stderr_line.h"
#include "status/status_poller.h"
#include "tray/menu_upgrade.h"
#include "tray/notifier.h"
#include "tray/quit_signals.h"
#include "tray/reopen.h"
#include "tray/restart.h"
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

TrayApp::TrayApp(std::vector<std::string> args)
    : args_(std::move(args)),
      program_file_(ProgramFile::of_this_process()),
      started_by_(RestartReason::take()) {
  QCoreApplication::instance()->installEventFilter(this);
}

TrayApp::~TrayApp() {
  if (upgrade_.joinable()) upgrade_.join();
}

void TrayApp::start() {
  // Every way of ending comes through quit(): the signals of a logout, a kill or a terminal, and
  // the session's end (the Quit event, taken from construction on).
  signals_ = new QuitSignals(this);
  connect(signals_, &QuitSignals::received, this, &TrayApp::on_signal);

  const std::optional<std::filesystem::path> program = halvern::window_program();
  window_ = std::make_unique<WindowLauncher>(program ? QString::fromStdString(program->string())
                                                     : QString());
  connect(window_.get(), &WindowLauncher::quit_requested, this, &TrayApp::quit);
  // With no icon to come back through, a closed window would leave the app running unseen.
  connect(window_.get(), &WindowLauncher::closed, this, [this] {
    if (no_tray_host()) quit();
  });
  connect(window_.get(), &WindowLauncher::lost, this, &TrayApp::on_window_lost);
  connect(window_.get(), &WindowLauncher::other_protocol, this, &TrayApp::on_other_protocol);
  connect(window_.get(), &WindowLauncher::busy_changed, this, [this](bool busy) {
    if (quitting_ && busy) say_quit_waits();
  });
  connect(window_.get(), &WindowLauncher::ended, this, &TrayApp::finish_quit);

  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) shell::fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &TrayApp::on_menu);
  connect(tray_.get(), &Tray::open_requested, this, &TrayApp::open_window);
  // People open the menu a moment before they choose Open: the window program starts then, so
  // the window is up sooner. Unused, it ends after its linger time like a closed window.
  connect(tray_.get(), &Tray::menu_opening, this, &TrayApp::prepare_window);

  // A restart for a new build shows the window when a click on Open found that build.
  bool show = qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW") || started_by_.open;
  // The icon stays, for a tray that comes later; until then closing the window quits.
  if (no_tray_host()) {
    shell::stderr_line(
        "halvern-tray: no system tray is available; showing the window instead; closing it quits");
    show = true;
  }
  if (show) open_window();
  // A window that could not show with no tray to fall back on has ended the app already.
  if (quitting_) return;

  // The poller's thread never touches the tray: each change travels as a queued call.
  Tray* tray = tray_.get();
  poller_ = std::make_unique<StatusPoller>([tray](TrayView view) {
    QMetaObject::invokeMethod(
        tray, [tray, view = std::move(view)] { tray->replace(view); }, Qt::QueuedConnection);
  });

#ifdef Q_OS_DARWIN
  // A second launch of the bundle (Finder, Spotlight) activates the running app: that is an open.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this, rule = ReopenRule()](Qt::ApplicationState state) mutable {
            if (rule.on_state(state)) open_window();
          });
#else
  // A launcher's start reaches the running app as the menu's "open". A copy that finds the name
  // taken, or no session bus, runs on as it is.
  activation_ = new Activation(QString::fromLatin1(shell::APP_ID), this);
  connect(activation_, &Activation::activated, this, &TrayApp::open_window);
  activation_->claim();
#endif
}

void TrayApp::on_menu(const QString& id) {
  switch (menu_action(id.toStdString())) {
    case MenuAction::Open:
      open_window();
      break;
    case MenuAction::Browser:
      shell::open_external(account_view_url(HALVERN_DEFAULT_RELAY_URL), person_environment());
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

void TrayApp::open_window() {
  if (quitting_) {
    // The new build shows the window once it runs.
    if (restarting_) open_after_restart_ = true;
    return;
  }
  // A package upgrade replaced this app: a window program started now would be the new build's,
  // and the new build's tray is the one to drive it.
  if (!window_->serving() && program_file_ && program_file_->replaced()) {
    restart_for_new_build(/*open=*/true, /*protocol=*/false);
    return;
  }
  window_->open(daemon_url());
}

void TrayApp::prepare_window() {
  if (quitting_ || window_->serving()) return;
  if (program_file_ && program_file_->replaced()) return;
  window_->prepare();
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

void TrayApp::on_signal(int signal_number) {
  if (!quitting_ || restarting_) {
    quit();
    return;
  }
  // A person who insists: a second SIGTERM or Ctrl+C while the quit waits ends the app now. The
  // window program, in a group of its own, still finishes what it runs once its input closes.
  if (signal_number == SIGTERM || signal_number == SIGINT) {
    shell::stderr_line("halvern-tray: ending now, without waiting for the daemon operation");
    QuitSignals::end_by(signal_number);
  }
}

void TrayApp::on_window_lost() {
  // With a tray the icon is still there to open the window again; without one nothing would be
  // left on screen.
  if (quitting_ || !no_tray_host()) return;
  shell::stderr_line("halvern-tray: no system tray is available and the window is gone; quitting");
  exit_code_ = 1;
  quit();
}

void TrayApp::on_other_protocol() {
  if (quitting_) return;
  if (started_by_.protocol || !program_file_) {
    // Started again already and still not the window's build: only installing the app again
    // mends that.
    shell::stderr_line(
        "halvern-tray: cannot open the window: the window program installed beside this app is "
        "of another build; install the app again");
    on_window_lost();
    return;
  }
  restart_for_new_build(window_->open_pending(), /*protocol=*/true);
}

void TrayApp::restart_for_new_build(bool open, bool protocol) {
  if (quitting_) return;
  restarting_ = true;
  restart_for_protocol_ = protocol;
  open_after_restart_ = open;
  const bool waits = upgrading_ || window_->busy();
  shell::stderr_line(
      "halvern-tray: a new build of the app was installed while it ran; starting it" +
      std::string(waits ? " once the daemon operation in progress has finished" : ""));
  // The name stays until the new build takes over, so a launcher's click meanwhile is its open.
  said_quit_waits_ = true;
  leave();
}

void TrayApp::quit() {
  restarting_ = false;
#ifndef Q_OS_DARWIN
  // A launcher used while this app finishes an operation starts a new one.
  if (activation_) activation_->release();
#endif
  leave();
}

void TrayApp::leave() {
  if (quitting_) return;
  quitting_ = true;
  // The app vanishes at once; what still runs a daemon operation finishes unseen.
  if (tray_) tray_->icon().hide();
  if (poller_) poller_->request_stop();
  if (upgrading_ || (window_ && window_->busy())) say_quit_waits();
  if (window_) window_->stop();
  finish_quit();
}

bool TrayApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) return false;
  // The session ends (or the system asks the app to quit): the same quit as the menu's. The
  // event is taken either way, so the loop ends with our status; while an operation finishes
  // the request is declined, which tells macOS to go on without us.
  quit();
  event->setAccepted(done_);
  return true;
}

void TrayApp::say_quit_waits() {
  if (std::exchange(said_quit_waits_, true)) return;
  shell::stderr_line("halvern-tray: quitting once the daemon operation in progress has finished");
}

void TrayApp::finish_quit() {
  if (!quitting_ || done_ || upgrading_ || (window_ && window_->running())) return;
  if (upgrade_.joinable()) upgrade_.join();
  if (restarting_) {
#ifndef Q_OS_DARWIN
    if (activation_) activation_->release();
#endif
    const int error = restart_as(program_file_->path(), args_,
                                 RestartReason{open_after_restart_, restart_for_protocol_});
    shell::stderr_line("halvern-tray: cannot start " + program_file_->path().string() + ": " +
                       os_error_text(error));
    exit_code_ = 1;
  }
  done_ = true;
  QCoreApplication::exit(exit_code_);
}

}  // namespace halvern::tray
