#include "window/window_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QStringList>
#include <QWebEngineProfile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "manage/commands.h"
#include "shell/identity.h"
#include "shell/opener.h"
#include "shell/quit_signals.h"
#include "shell/stderr_line.h"
#include "window/asset_scheme.h"
#include "window/bridge.h"
#include "window/daemon_guard.h"
#include "window/main_window.h"

#ifndef Q_OS_MACOS
#include "window/color_scheme.h"
#endif

namespace halvern::window {
namespace {

namespace pair = shell::pair;

// The pair's pipes: standard input and output until move_pair_off_standard_io() moves them.
int pair_input = STDIN_FILENO;
int pair_output = STDOUT_FILENO;

// One message to the tray, written whole. A tray that has gone (SIGPIPE is ignored) changes
// nothing here: the window still finishes what it runs.
void tell(const pair::WindowMessage& message) {
  const std::string line = pair::encode(message);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(pair_output, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// A plain local page in place of a renderer that keeps dying, so the window never stays blank.
QString renderer_gone_page(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
  const QString how = status == QWebEnginePage::CrashedTerminationStatus ? QStringLiteral("crashed")
                      : status == QWebEnginePage::KilledTerminationStatus
                          ? QStringLiteral("was killed")
                          : QStringLiteral("ended abnormally");
  return QStringLiteral(
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
             "<body style=\"font: 15px/1.5 sans-serif; margin: 3em; max-width: 40em\">"
             "<h1 style=\"font-size: 1.4em\">The page stopped working</h1>"
             "<p>The process that draws it %2 (exit code %3) again just after the page was "
             "loaded again, so it is not loaded once more.</p>"
             "<p>Open %1 again to try once more.</p></body></html>")
      .arg(QLatin1String(shell::PRODUCT_NAME), how)
      .arg(exit_code);
}

QtMessageHandler next_messages = nullptr;

// Without an OpenGL integration Qt still makes the shared context QtWebEngine asks for, and both
// say they could not; nothing is wrong then. QtWebEngine 6.8 also probes the GPU's vendor at
// start, whatever the drawing (QRhi over OpenGL, then Vulkan), and says so when it finds none;
// there is no setting that skips the probe, and giving it OpenGL would load the GL driver and make
// the shared context again, which the software drawing is there to spare. QtWebEngine 6.11 says
// at the first open that it made no QRhi over OpenGL and that the GPU information it waited for
// never came: the same absence, seen from its compositor.
bool is_gl_note(const QString& line) {
  static const QStringList notes = {
      QStringLiteral("QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL "
                     "are enabled"),
      QStringLiteral("No suitable graphics backend found"),
      QStringLiteral("QRhiGles2: Failed to create temporary context"),
      QStringLiteral("QXcbIntegration: Cannot create platform offscreen surface, neither GLX nor "
                     "EGL are enabled"),
      QStringLiteral("QRhiGles2: Failed to create context"),
      QStringLiteral("Failed to create platform Vulkan instance"),
      QStringLiteral("Unable to detect GPU vendor."),
      QStringLiteral("Failed to create RHI for backend: OpenGL"),
      QStringLiteral("GPUInfo not initialized on GpuInfoUpdate"),
  };
  return notes.contains(line) ||
         line.startsWith(QLatin1String("Failed to create Vulkan instance: "));
}

void without_gl_notes(QtMsgType type, const QMessageLogContext& where, const QString& text) {
  if (type == QtWarningMsg && is_gl_note(text.trimmed())) return;
  next_messages(type, where, text);
}

}  // namespace

void say_hello() { tell(pair::this_build()); }

std::optional<std::string> move_pair_off_standard_io() {
  // Above 2, so nothing that writes to standard output by habit reaches the tray.
  const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (input < 0) return std::string("could not move the tray's input pipe: ") + strerror(errno);
  const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (output < 0) {
    ::close(input);
    return std::string("could not move the tray's output pipe: ") + strerror(errno);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    ::close(input);
    ::close(output);
    return std::string("could not open /dev/null: ") + strerror(errno);
  }
  // dup2 gives the new 0 and 1 no close-on-exec, as standard descriptors should have.
  const bool replaced =
      ::dup2(null, STDIN_FILENO) == STDIN_FILENO && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO;
  const int dup_errno = errno;
  ::close(null);
  if (!replaced) {
    // 0 and 1 may be /dev/null or still the pipes; the moved copies are what the pair uses.
    ::close(input);
    ::close(output);
    return std::string("could not point standard input and output at /dev/null: ") +
           strerror(dup_errno);
  }
  pair_input = input;
  pair_output = output;
  return std::nullopt;
}

void quiet_engine_log() {
  if (qEnvironmentVariableIsSet("QT_LOGGING_RULES") ||
      qEnvironmentVariableIsSet("QT_LOGGING_CONF")) {
    return;
  }
  // Qt 6.8's Wayland text input warns "Got leave event for surface 0x0" each time the window
  // closes on GNOME: the compositor's leave names the surface that hiding has just destroyed,
  // and Qt compares it with the one it kept. Nothing the window does changes which surface the
  // compositor names, so that category's warnings are turned off.
  QLoggingCategory::setFilterRules(
      QStringLiteral("qt.webenginecontext.info=false\nqt.qpa.wayland.textinput.warning=false"));
  if (qgetenv("QT_XCB_GL_INTEGRATION") == "none") {
    next_messages = qInstallMessageHandler(without_gl_notes);
  }
}

WindowApp::WindowApp(PageAssets assets) : assets_(std::move(assets)) {
  linger_.setSingleShot(true);
  linger_.setInterval(WINDOW_LINGER_MS);
  connect(&linger_, &QTimer::timeout, this, &WindowApp::on_lingered);
}

WindowApp::~WindowApp() = default;

std::optional<QString> WindowApp::init() {
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  scheme_handler_ = new AssetSchemeHandler(assets_.page, this);
  profile->installUrlSchemeHandler(APP_SCHEME, scheme_handler_);
  profile->setUrlRequestInterceptor(new DaemonGuard(this));
  if (profile->urlSchemeHandler(APP_SCHEME) != scheme_handler_) {
    return QStringLiteral("the web engine refused the handler for %1: addresses")
        .arg(QLatin1String(APP_SCHEME));
  }
  return std::nullopt;
}

void WindowApp::start() {
  window_ = std::make_unique<MainWindow>(QWebEngineProfile::defaultProfile());
  bridge_ = new Bridge(
      window_->page(), assets_.bridge,
      [](std::string_view name, std::string_view args, const UrlOpener& open_url) {
        return dispatch_command(name, args, open_url, person_environment());
      },
      [](const std::string& url) { return shell::open_external(url, person_environment()); });
  connect(bridge_, &Bridge::busy, this, &WindowApp::on_busy);
  connect(window_.get(), &MainWindow::hidden, this, &WindowApp::on_closed);
  connect(window_.get(), &MainWindow::quit_requested, this, [this] {
    // Gone from the screen at once; the tray then ends this process.
    window_->hide();
    tell(pair::Quit{});
  });
  QWebEnginePage* page = window_->page();
#ifndef Q_OS_MACOS
  // On macOS the web engine follows the system's appearance itself.
  scheme_ = new ColorSchemeFollower(this);
  auto* shown = new PageScheme(page, scheme_->scheme());
  connect(scheme_, &ColorSchemeFollower::changed, shown, &PageScheme::show);
  connect(scheme_, &ColorSchemeFollower::changed, window_.get(), &MainWindow::renew_decoration);
  connect(scheme_, &ColorSchemeFollower::became_known, this, [this] {
    if (const auto id = std::exchange(open_when_scheme_known_, std::nullopt); id && !ending_) {
      show_window(*id);
    }
  });
#endif
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    loaded_ = true;
    if (std::exchange(reloading_, false)) reloaded_.start();
    rest_if_idle();
  });
  connect(page, &QWebEnginePage::renderProcessTerminated, this, &WindowApp::on_renderer_gone);

  auto* quit_signals = new shell::QuitSignals(this);
  connect(quit_signals, &shell::QuitSignals::received, this, &WindowApp::on_signal);

  input_ = new QSocketNotifier(pair_input, QSocketNotifier::Read, this);
  connect(input_, &QSocketNotifier::activated, this, &WindowApp::read_input);
  // Started ahead of an open (the tray's menu was opened) and never shown: idle like a window
  // closed at start, so an unused process goes after its linger time.
  linger_.start();
}

void WindowApp::read_input() {
  char chunk[4096];
  const ssize_t got = ::read(pair_input, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    end();
    return;
  }
  for (const std::string& line : reader_.feed(std::string_view(chunk, got))) {
    if (const auto message = pair::parse_tray_message(line)) {
      open(std::get<pair::Open>(*message));
    } else if (!std::exchange(said_foreign_input_, true)) {
      // Most likely a tray of another build (one from before an upgrade of the package), which
      // cannot tell on its side.
      shell::stderr_line(
          "halvern-tray-window: ignoring input that is not this build's protocol; if the tray is "
          "from another build, quit the app and start it again");
    }
  }
}

void WindowApp::open(const pair::Open& open) {
  linger_.stop();
  lingered_ = false;
  QWebEnginePage* page = window_->page();
  if (page->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  }
  // A command in flight belongs to the page on show: a fresh page would not know of it and could
  // offer the same operation again.
  if (bridge_->in_flight() == 0) {
    loaded_ = false;
    reloading_ = false;
    reloaded_.invalidate();
    gave_up_ = false;
    window_->open_page(open.daemon_url);
  }
  activation_token_ = open.activation_token;
  // The page loads meanwhile; only the window waits, at most the portal's read timeout.
  if (scheme_ != nullptr && !scheme_->known()) {
    open_when_scheme_known_ = open.id;
    return;
  }
  show_window(open.id);
}

void WindowApp::show_window(std::uint64_t open_id) {
  // Each token is good for one activation.
  window_->bring_forward(std::exchange(activation_token_, {}));
  tell(pair::Opened{open_id});
}

void WindowApp::end() {
  // The tray has closed our input (or is gone), or a quit signal came: vanish now, finish what
  // runs, then exit.
  ending_ = true;
  input_->setEnabled(false);
  linger_.stop();
  window_->hide();
  if (bridge_->in_flight() == 0) QCoreApplication::exit(0);
}

void WindowApp::on_signal(int signal_number) {
  // Counted apart from ending_: the tray closing our input on the same logout is not a second
  // request.
  if (std::exchange(signalled_, true)) {
    if (signal_number != SIGTERM && signal_number != SIGINT) return;
    shell::stderr_line(
        "halvern-tray-window: ending now, without waiting for the command in flight");
    shell::QuitSignals::end_by(signal_number);
  }
  end();
}

void WindowApp::on_closed() {
  tell(pair::Closed{});
  linger_.start();
  rest_if_idle();
}

void WindowApp::on_lingered() {
  lingered_ = true;
  tell_idle_if_so();
}

void WindowApp::on_busy(bool busy) {
  tell(pair::Busy{busy});
  if (busy) return;
  if (ending_) {
    QCoreApplication::exit(0);
    return;
  }
  rest_if_idle();
  tell_idle_if_so();
}

void WindowApp::tell_idle_if_so() {
  if (lingered_ && !ending_ && !window_->isVisible() && bridge_->in_flight() == 0) {
    tell(pair::Idle{});
  }
}

void WindowApp::on_renderer_gone(QWebEnginePage::RenderProcessTerminationStatus status,
                                 int exit_code) {
  QWebEnginePage* page = window_->page();
  // A discarded page has let its renderer go on purpose; the next open loads it.
  if (ending_ || gave_up_ || status == QWebEnginePage::NormalTerminationStatus ||
      page->lifecycleState() == QWebEnginePage::LifecycleState::Discarded) {
    return;
  }
  const bool again =
      reloading_ || (reloaded_.isValid() && reloaded_.elapsed() < RENDERER_CRASH_LOOP_MS);
  reloaded_.invalidate();
  if (again) {
    reloading_ = false;
    gave_up_ = true;
    page->setHtml(renderer_gone_page(status, exit_code));
    return;
  }
  reloading_ = true;
  loaded_ = false;
  if (page->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  }
  page->triggerAction(QWebEnginePage::Reload);
}

void WindowApp::rest_if_idle() {
  // A hidden page costs nothing once discarded; the next open loads it afresh anyway. It waits
  // for its first load to end and for every command in flight to answer.
  if (window_->isVisible() || !loaded_ || bridge_->in_flight() > 0) return;
  QWebEnginePage* page = window_->page();
  if (page->lifecycleState() != QWebEnginePage::LifecycleState::Active) return;
  page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
  // The engine refuses to discard some pages (one under a debugger, for one); a frozen page
  // still runs no timer and sends nothing.
  if (page->lifecycleState() == QWebEnginePage::LifecycleState::Active) {
    page->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
  }
}

}  // namespace halvern::window
