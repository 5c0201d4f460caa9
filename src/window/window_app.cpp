#include "window/window_app.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWebEngineProfile>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "manage/commands.h"
#include "shell/opener.h"
#include "window/asset_scheme.h"
#include "window/bridge.h"
#include "window/main_window.h"

namespace halvern::window {
namespace {

// A line longer than this is no command of the tray's; it and the rest of its line are dropped.
constexpr qsizetype MAX_LINE = 64 * 1024;

}  // namespace

WindowApp::WindowApp(PageAssets assets) : assets_(std::move(assets)) {
  linger_.setSingleShot(true);
  linger_.setInterval(WINDOW_LINGER_MS);
  connect(&linger_, &QTimer::timeout, this, &WindowApp::end_if_idle);
}

WindowApp::~WindowApp() = default;

std::optional<QString> WindowApp::init() {
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  scheme_handler_ = new AssetSchemeHandler(assets_.page, this);
  profile->installUrlSchemeHandler(APP_SCHEME, scheme_handler_);
  if (profile->urlSchemeHandler(APP_SCHEME) != scheme_handler_) {
    return QStringLiteral("the web engine refused the handler for %1: addresses")
        .arg(QLatin1String(APP_SCHEME));
  }
  return std::nullopt;
}

void WindowApp::start() {
  window_ = std::make_unique<MainWindow>(QWebEngineProfile::defaultProfile());
  bridge_ = new Bridge(window_->page(), assets_.bridge, &dispatch_command, &shell::open_external);
  connect(bridge_, &Bridge::idle, this, [this] {
    rest_if_idle();
    if (!window_->isVisible() && !linger_.isActive()) end_if_idle();
  });
  connect(window_.get(), &MainWindow::hidden, this, &WindowApp::on_hidden);
  connect(window_.get(), &MainWindow::quit_requested, this, [] {
    std::fputs("quit\n", stdout);
    std::fflush(stdout);
  });
  connect(window_->page(), &QWebEnginePage::loadFinished, this, [this](bool) {
    loaded_ = true;
    rest_if_idle();
  });

  input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
  connect(input_, &QSocketNotifier::activated, this, &WindowApp::read_input);
}

void WindowApp::read_input() {
  char chunk[4096];
  const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    // The tray process is gone (or closed our input): so is the window.
    input_->setEnabled(false);
    QCoreApplication::exit(0);
    return;
  }
  pending_.append(chunk, got);
  qsizetype end;
  while ((end = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(end);
    pending_.remove(0, end + 1);
    run(line);
  }
  if (pending_.size() > MAX_LINE) pending_.clear();
}

void WindowApp::run(const QByteArray& line) {
  const auto command = nlohmann::json::parse(line.constBegin(), line.constEnd(), nullptr,
                                             /*allow_exceptions=*/false);
  if (!command.is_object()) return;
  const auto open_it = command.find("open");
  if (open_it != command.end() && open_it->is_string()) open(open_it->get<std::string>());
}

void WindowApp::open(const std::string& daemon_url) {
  linger_.stop();
  QWebEnginePage* page = window_->page();
  if (page->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  }
  loaded_ = false;
  window_->open_page(daemon_url);
  window_->bring_forward();
}

void WindowApp::on_hidden() {
  linger_.start();
  rest_if_idle();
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

void WindowApp::end_if_idle() {
  if (window_->isVisible() || bridge_->in_flight() > 0) return;
  QCoreApplication::exit(0);
}

}  // namespace halvern::window
