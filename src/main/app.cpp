#include "app.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QWebEngineProfile>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "asset_scheme.h"
#include "bridge.h"
#include "daemon/address.h"
#include "daemon/status_poller.h"
#include "manage/commands.h"
#include "menu/actions.h"
#include "menu/content.h"
#include "opener.h"
#include "tray.h"
#include "window.h"

namespace halvern::shell {
namespace {

constexpr char TRAY_IMAGE[] = ":/halvern/tray.png";

}  // namespace

void fatal(const QString& message) {
  const QByteArray line = message.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

Application::Application(AppContext context) : context_(std::move(context)) {}

Application::~Application() = default;

std::optional<QString> Application::init() {
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  scheme_handler_ = new AssetSchemeHandler(context_.page, this);
  profile->installUrlSchemeHandler(APP_SCHEME, scheme_handler_);
  if (profile->urlSchemeHandler(APP_SCHEME) != scheme_handler_) {
    return QStringLiteral("the web engine refused the handler for %1: addresses")
        .arg(QLatin1String(APP_SCHEME));
  }
  return std::nullopt;
}

void Application::start() {
  const std::string daemon = daemon_url();

  window_ = std::make_unique<MainWindow>(QWebEngineProfile::defaultProfile());
  new Bridge(window_->page(), context_.bridge_script, &dispatch_command, &open_external);
  window_->open_page(daemon);
  if (qEnvironmentVariableIsSet("HALVERN_TRAY_SHOW_WINDOW")) window_->bring_forward();

  QImageReader reader(QString::fromLatin1(TRAY_IMAGE));
  const QImage image = reader.read();
  if (image.isNull()) fatal(QStringLiteral("tray icon: ") + reader.errorString());

  tray_ = std::make_unique<Tray>(image, menu_items(std::nullopt, {}, std::nullopt));
  connect(tray_.get(), &Tray::chosen, this, &Application::on_menu);

  // The poller's thread never touches the tray: each change travels as a queued call.
  Tray* tray = tray_.get();
  poller_ =
      std::make_unique<StatusPoller>([tray](std::vector<MenuItem> items, std::string tooltip) {
        QMetaObject::invokeMethod(
            tray,
            [tray, items = std::move(items), tooltip = std::move(tooltip)] {
              tray->replace(items, QString::fromStdString(tooltip));
            },
            Qt::QueuedConnection);
      });
}

void Application::on_menu(const QString& id) {
  switch (menu_action(id.toStdString())) {
    case MenuAction::Open:
      window_->open_page(daemon_url());
      window_->bring_forward();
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
      if (poller_) poller_->request_stop();
      QCoreApplication::exit(0);
      break;
    case MenuAction::None:
      break;
  }
}

}  // namespace halvern::shell
