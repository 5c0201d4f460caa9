#include "tray/tray_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QTimer>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "daemon/address.h"
#include "daemon/machine.h"
#include "manage/binary.h"
#include "manage/process.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "shell/fatal.h"
#include "shell/opener.h"
#include "shell/quit_signals.h"
#include "shell/stderr_line.h"
#include "status/status_poller.h"
#include "tray/menu_upgrade.h"
#include "tray/notifier.h"
#include "tray/reopen.h"
#include "tray/restart.h"
#include "tray/tray.h"
#include "tray/tray_icon.h"
#include "tray/window_launcher.h"

#ifndef Q_OS_DARWIN
#include "shell/identity.h"
#include "tray/activation.h"
#include "tray/host_watch.h"
#endif

namespace halvern::tray {
namespace {

constexpr char TRAY_IMAGE[] = ":/halvern/tray.png";

// How long an app with no tray host at start waits for one before it shows its window instead.
// At login the app starts from autostart beside the desktop's shell, and its panel (or the
// shell's extension) takes the StatusNotifierWatcher a while later: GNOME's AppIndicator
// extension 1-2 s after the shell, Plasma's tray 4-11 s after plasmashell on a loaded machine.
// Ten seconds covers those without keeping a person who has no tray at all waiting long for the
// only way into the app; a launcher's open is never made to wait.
constexpr int HOST_WAIT_MS = 10'000;

// On X11 an XEmbed tray announces itself only to whoever watches the root window; while the app
// waits for a tray it looks this often.
constexpr int XEMBED_LOOK_MS = 2'000;

bool on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

TrayApp::TrayApp(std::vector<std::string> args, StartedAs started)
    : args_(std::move(args)), program_file_(ProgramFile::of_this_process()), started_(started) {
  QCoreApplication::instance()->installEventFilter(this);
}

TrayApp::~TrayApp() {
  if (upgrade_.thread.joinable()) upgrade_.thread.join();
}

void TrayApp::start() {
  if (!claim_name()) return;
  take_quit_signals();
  make_window_launcher();
  make_tray();
  if (!show_window_at_start()) return;
  start_poller();
  follow_reopen();
}

bool TrayApp::claim_name() {
#ifndef Q_OS_DARWIN
  // First of all: a launcher's Activate finds the name free only as long as it must (after a
  // restart, the old build let go of it just now). The activation is delivered from the event
  // loop, once start() has built what it opens.
  activation_ = new Activation(QString::fromLatin1(shell::APP_ID), this);
  connect(activation_, &Activation::activated, this,
          [this](const QString& token) { open_window(token.toStdString()); });
  if (activation_->claim() == Activation::Claim::Taken && leaves_name_to_owner()) return false;
#endif
  return true;
}

void TrayApp::take_quit_signals() {
  // Every way of ending comes through quit(): the signals of a logout, a kill or a terminal, and
  // the session's end (the Quit event, taken from construction on). A signal that came during a
  // restart has waited, blocked, until now.
  signals_ = new shell::QuitSignals(this);
  connect(signals_, &shell::QuitSignals::received, this, &TrayApp::on_signal);
}

void TrayApp::make_window_launcher() {
  const std::optional<std::filesystem::path> program = halvern::window_program();
  window_ = std::make_unique<WindowLauncher>(program ? QString::fromStdString(program->string())
                                                     : QString());
  connect(window_.get(), &WindowLauncher::quit_requested, this, &TrayApp::quit);
  // With no icon to come back through, a closed window would leave the app running unseen.
  // Once the wait for a tray is over, that is; a window closed before it merely hides.
  connect(window_.get(), &WindowLauncher::closed, this, [this] {
    if (no_tray_host() && wait_.over) quit();
  });
  connect(window_.get(), &WindowLauncher::lost, this, &TrayApp::on_window_lost);
  connect(window_.get(), &WindowLauncher::other_protocol, this, &TrayApp::on_other_protocol);
  connect(window_.get(), &WindowLauncher::busy_changed, this, [this](bool busy) {
    if (busy) {
      if (phase_ != Phase::Running) say_quit_waits();
    } else if (phase_ == Phase::Running && poller_) {
      // What the page just did (an upgrade, a sign-in) shows in the menu now, not at the next
      // poll.
      poller_->refresh_now();
    }
  });
  connect(window_.get(), &WindowLauncher::ended, this, &TrayApp::finish_quit);
}

void TrayApp::make_tray() {
  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) shell::fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &TrayApp::on_menu);
  connect(tray_.get(), &Tray::open_requested, this, [this] { open_window(host_token()); });
  // People open the menu a moment before they choose Open: the window program starts then, so
  // the window is up sooner. Unused, it ends after its linger time like a closed window.
  connect(tray_.get(), &Tray::menu_opening, this, &TrayApp::prepare_window);
  follow_tray_hosts();
}

void TrayApp::follow_tray_hosts() {
#ifdef Q_OS_DARWIN
  // The menu bar is always there.
  tray_->show_icon();
  wait_.over = true;
#else
  // Qt is asked about the tray only once a host is known to be there (tray.h): a StatusNotifier
  // host on the session bus, else on X11 an XEmbed tray (Qt falls back to it by itself there).
  hosts_ = new HostWatch(this);
  connect(hosts_, &HostWatch::appeared, this, &TrayApp::show_icon);
  if (hosts_->present() || (on_x11() && xembed_tray_present())) {
    show_icon();
    return;
  }
  if (on_x11()) {
    wait_.xembed = new QTimer(this);
    connect(wait_.xembed, &QTimer::timeout, this, [this] {
      if (xembed_tray_present()) show_icon();
    });
    wait_.xembed->start(XEMBED_LOOK_MS);
  }
  // Without a session bus and off X11 no tray can ever come.
  if (!hosts_->watching() && !on_x11()) wait_.over = true;
#endif
}

void TrayApp::show_icon() {
  if (phase_ != Phase::Running || tray_->has_icon()) return;
  if (wait_.xembed) wait_.xembed->stop();
  tray_->show_icon();
}

bool TrayApp::no_tray_host() const { return !tray_ || !tray_->has_icon(); }

bool TrayApp::show_window_at_start() {
  // A restart for a new build shows the window when a click on Open found that build.
  const bool asked = qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW") || started_.restart.open;
  if (asked) open_window();
  if (no_tray_host()) {
    // A panel that comes a little after the app (as at login) gets the icon, and no window shows.
    if (wait_.over) {
      end_host_wait();
    } else {
      QTimer::singleShot(HOST_WAIT_MS, this, &TrayApp::end_host_wait);
    }
  }
  // A window that could not show with no tray to fall back on has ended the app already.
  return phase_ == Phase::Running;
}

void TrayApp::end_host_wait() {
  wait_.over = true;
  if (phase_ != Phase::Running || !no_tray_host()) return;
  // The icon still comes with a tray that comes later; until then closing the window quits.
  shell::stderr_line(
      "halvern-tray: no system tray is available; showing the window instead; closing it quits");
  open_window();
}

void TrayApp::start_poller() {
  // The poller's thread never touches the tray: each view travels as a queued call. It, and the
  // threads it starts, leave the quit signals to this thread.
  const shell::QuitSignals::Held held;
  poller_ =
      std::make_unique<StatusPoller>([this](std::optional<TrayView> view, std::uint64_t refreshes) {
        QMetaObject::invokeMethod(
            this, [this, view = std::move(view), refreshes] { on_view(view, refreshes); },
            Qt::QueuedConnection);
      });
}

void TrayApp::follow_reopen() {
#ifdef Q_OS_DARWIN
  // A second launch of the bundle (Finder, Spotlight) activates the running app: that is an open.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this, rule = ReopenRule()](Qt::ApplicationState state) mutable {
            if (rule.on_state(state)) open_window();
          });
#endif
}

bool TrayApp::leaves_name_to_owner() {
#ifdef Q_OS_DARWIN
  return false;
#else
  // A copy run from a shell runs on beside the owner, as asked. One the bus started was started
  // for a launcher (or the login entry) whose request the bus hands to the owner; and a restarted
  // app whose name was taken while it restarted was most likely beaten to it by such a copy.
  // Either would only add a second icon.
  const bool leaves = started_.restart.restarted ? started_.restart.name : started_.by_bus;
  if (!leaves) return false;
  if (started_.restart.open && !activation_->activate_owner()) {
    shell::stderr_line(
        "halvern-tray: another app took dev.halvern.Tray while this one restarted, and did not "
        "take the open");
  }
  shell::stderr_line("halvern-tray: another app owns dev.halvern.Tray; leaving it to that one");
  phase_ = Phase::Done;
  QCoreApplication::exit(0);
  return true;
#endif
}

void TrayApp::on_menu(const QString& id) {
  switch (menu_action(id.toStdString())) {
    case MenuAction::Open:
      open_window(host_token());
      break;
    case MenuAction::Browser:
      // The relay's address comes from machine.json as stored; the person learns why nothing
      // opened, as for every menu action that fails.
      if (const auto failed = shell::open_external(account_view_url(HALVERN_DEFAULT_RELAY_URL),
                                                   person_environment())) {
        shell::stderr_line(*failed == shell::NOT_WEB_ADDRESS
                               ? "halvern-tray: the account view is not opened: relay_url in "
                                 "~/.halvern/machine.json is not a web address (http or https)"
                               : "halvern-tray: " + *failed);
      }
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

std::string TrayApp::host_token() {
#ifdef Q_OS_DARWIN
  return {};
#else
  // A StatusNotifierItem host hands its token over (ProvideXdgActivationToken) just before the
  // click it is for, and Qt keeps it in this process's environment, where it stays: only a token
  // not passed on before is this click's. It is read, never changed, here (qgetenv holds Qt's
  // lock against Qt's own qputenv).
  QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
  if (token.isEmpty() || token == last_host_token_) return {};
  last_host_token_ = token;
  return token.toStdString();
#endif
}

void TrayApp::open_window(const std::string& activation_token) {
  // The new build shows the window once it runs.
  if (phase_ == Phase::Restarting) handover_.open = true;
  if (phase_ != Phase::Running) return;
  // A package upgrade replaced this app: a window program started now would be the new build's,
  // and the new build's tray is the one to drive it.
  if (!window_->serving() && program_file_ && program_file_->replaced()) {
    restart_for_new_build(/*open=*/true, /*protocol=*/false);
    return;
  }
  window_->open(daemon_url(), activation_token);
}

void TrayApp::prepare_window() {
  if (phase_ != Phase::Running || window_->serving()) return;
  if (program_file_ && program_file_->replaced()) return;
  window_->prepare();
}

void TrayApp::upgrade() {
  if (phase_ != Phase::Running) return;
  if (upgrade_.running) {
    shell::stderr_line("upgrade failed: the upgrade started from the menu is still running");
    return;
  }
  if (upgrade_.thread.joinable()) upgrade_.thread.join();
  if (!notifier_) notifier_ = std::make_unique<Notifier>(tray_->icon());
  upgrade_.running = true;
  upgrade_.awaiting_refresh.reset();
  tray_->set_upgrading(true);
  try {
    // The thread leaves the quit signals to this thread (start_thread).
    upgrade_.thread = start_thread([this] {
      MenuUpgrade run = run_menu_upgrade();
      shell::stderr_line(run.line);
      // Only the UI thread touches the tray, the notifier and upgrade_.
      QMetaObject::invokeMethod(
          this, [this, outcome = std::move(run.outcome)] { on_upgraded(outcome); },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread, no upgrade: the menu offers it again on the next choice.
    upgrade_.running = false;
    tray_->set_upgrading(false);
  }
}

void TrayApp::on_upgraded(const Outcome& outcome) {
  upgrade_.running = false;
  // A quit meanwhile has hidden the icon: the upgrade then ends unseen.
  if (phase_ == Phase::Running) {
    notifier_->show(upgrade_notice(outcome.ok, outcome.text));
    if (poller_) {
      upgrade_.awaiting_refresh = poller_->refresh_now();
    } else {
      tray_->set_upgrading(false);
    }
  }
  finish_quit();
}

void TrayApp::on_view(const std::optional<TrayView>& view, std::uint64_t refreshes) {
  if (view) tray_->replace(*view);
  if (!upgrade_.awaiting_refresh || refreshes < *upgrade_.awaiting_refresh) return;
  upgrade_.awaiting_refresh.reset();
  // The daemon as it is after the upgrade is in the menu: the item is what that makes it.
  tray_->set_upgrading(false);
}

void TrayApp::on_signal(int signal_number) {
  if (phase_ == Phase::Done) return;
  // A person who insists: a second SIGTERM or Ctrl+C while the quit waits ends the app now. The
  // window program, in a group of its own, still finishes what it runs once its input closes.
  if (std::exchange(signalled_, true) && (signal_number == SIGTERM || signal_number == SIGINT)) {
    shell::stderr_line("halvern-tray: ending now, without waiting for the daemon operation");
    shell::QuitSignals::end_by(signal_number);
  }
  quit();
}

void TrayApp::on_window_lost() {
  // With a tray the icon is still there to open the window again; without one nothing would be
  // left on screen.
  if (phase_ != Phase::Running || !no_tray_host() || !wait_.over) return;
  shell::stderr_line("halvern-tray: no system tray is available and the window is gone; quitting");
  exit_code_ = 1;
  quit();
}

void TrayApp::on_other_protocol() {
  if (phase_ != Phase::Running) return;
  if (started_.restart.protocol || !program_file_) {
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
  if (phase_ != Phase::Running) return;
  handover_ = {open, protocol};
  const bool waits = upgrade_.running || window_->busy();
  shell::stderr_line(
      "halvern-tray: a new build of the app was installed while it ran; starting it" +
      std::string(waits ? " once the daemon operation in progress has finished" : ""));
  said_quit_waits_ = true;
  leave(Phase::Restarting);
}

void TrayApp::quit() { leave(Phase::Quitting); }

void TrayApp::leave(Phase phase) {
  if (phase_ == Phase::Quitting || phase_ == Phase::Done) return;
  const Phase from = std::exchange(phase_, phase);
#ifndef Q_OS_DARWIN
  // A launcher used while this app finishes an operation starts a new one. A restart keeps the
  // name until its handover, so a launcher's click meanwhile is the new build's open.
  if (phase == Phase::Quitting && activation_) activation_->release();
#endif
  if (from == Phase::Running) {
    // The app vanishes at once; what still runs a daemon operation finishes unseen.
    if (tray_) tray_->hide_icon();
    if (wait_.xembed) wait_.xembed->stop();
    if (poller_) poller_->request_stop();
    if (upgrade_.running || (window_ && window_->busy())) say_quit_waits();
    if (window_) window_->stop();
  }
  finish_quit();
}

bool TrayApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) return false;
  // The session ends (or the system asks the app to quit): the same quit as the menu's. The
  // event is taken either way, so the loop ends with our status; while an operation finishes
  // the request is declined, which tells macOS to go on without us.
  quit();
  event->setAccepted(done());
  return true;
}

void TrayApp::say_quit_waits() {
  if (std::exchange(said_quit_waits_, true)) return;
  shell::stderr_line("halvern-tray: quitting once the daemon operation in progress has finished");
}

void TrayApp::finish_quit() {
  if (phase_ != Phase::Restarting && phase_ != Phase::Quitting) return;
  if (upgrade_.running || (window_ && window_->running())) return;
  if (upgrade_.thread.joinable()) upgrade_.thread.join();
  if (phase_ == Phase::Restarting) {
    // From the event loop, so that the call that found the new build (a launcher's Activate) is
    // answered before the process is replaced.
    QMetaObject::invokeMethod(this, &TrayApp::hand_over, Qt::QueuedConnection);
    return;
  }
  phase_ = Phase::Done;
  QCoreApplication::exit(exit_code_);
}

void TrayApp::hand_over() {
  if (phase_ != Phase::Restarting) return;
  // From here until the new build's QuitSignals, a quit signal stays pending: this thread holds
  // it, every other thread blocks it from its start, and execve keeps it.
  const shell::QuitSignals::Held held;
  // One that came before is in the pipe, which execve would close: read next, it ends this app.
  if (shell::QuitSignals::waiting()) return;
  bool owned_name = false;
#ifndef Q_OS_DARWIN
  owned_name = activation_ && activation_->owned();
  // Sent after every reply this app owes, which go out first.
  if (activation_) activation_->release();
#endif
  const int error = restart_as(program_file_->path(), args_,
                               RestartReason{true, handover_.open, handover_.protocol, owned_name});
  shell::stderr_line("halvern-tray: cannot start " + program_file_->path().string() + ": " +
                     os_error_text(error));
  exit_code_ = 1;
  phase_ = Phase::Quitting;
  finish_quit();
}

}  // namespace halvern::tray
