#include "window/app_page.h"

#include <QWebEngineSettings>

#include "window/asset_scheme.h"

namespace halvern::window {

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // An address of a scheme the engine does not load itself (smb:, mailto:, a desktop's own) is
  // otherwise passed on to the system's opener, which starts whatever handles it with this
  // process's descriptors and environment. The person's way out to their browser is the page's
  // open_url command and the menu's item, both of which take http and https alone.
  settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

bool AppPage::shows_app_document() const {
  const QUrl shown = url();
  return is_app_origin(shown) && !admitted_.isEmpty() && shown == admitted_;
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  const bool into_app = url.scheme() == QLatin1String(APP_SCHEME);
  bool allowed;
  if (type == NavigationTypeTyped) {
    // The app's own load() and setHtml() calls; nothing a document does is typed.
    allowed = true;
  } else if (into_app) {
    // While a navigation runs, url() is still the document that started it. A redirect on the
    // way means some other server chose this address, whoever started the navigation; and the
    // app's page has no frames of its own.
    allowed = is_main_frame && type != NavigationTypeRedirect && shows_app_document();
  } else if (is_main_frame) {
    allowed = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
  } else {
    // Frames of a web page load what web pages load (about:blank, data:, blob:); schemes the
    // engine does not know are refused by the setting above.
    allowed = true;
  }
  // What a redirect brings is never the app's, even if a check above were to let it through.
  if (allowed && into_app && is_main_frame && type != NavigationTypeRedirect) admitted_ = url;
  return allowed && QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

}  // namespace halvern::window
