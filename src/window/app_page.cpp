#include "window/app_page.h"

#include "window/asset_scheme.h"

namespace halvern::window {

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  // Typed navigations are the app's own load() calls (start-up and the menu's open); the page's
  // own in-origin loads start from a document of the app's origin. Anything else that leads into
  // the app's origin was started by a document of another origin, a link, a script, a redirect,
  // history or a frame alike.
  if (url.scheme() == QLatin1String(APP_SCHEME) && type != NavigationTypeTyped &&
      !is_app_origin(this->url())) {
    return false;
  }
  return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

}  // namespace halvern::window
