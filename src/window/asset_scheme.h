#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string>

namespace halvern::window {

/// Scheme of the app's own origin; the page lives at halvern://app/index.html.
inline constexpr char APP_SCHEME[] = "halvern";
/// Host of the app's own origin.
inline constexpr char APP_HOST[] = "app";

/// Declares the app's scheme to the web engine; must run before the QApplication is created.
void register_app_scheme();

/// True when `url` is on the app's own origin: scheme halvern, host app, no port, no user info.
bool is_app_origin(const QUrl& url);

/// The machine page's address: "index.html?daemon=" followed by the daemon base URL, unencoded,
/// resolved against halvern://app/ the way a browser resolves such a link.
QUrl page_address(const std::string& daemon_url);

/// Serves the compiled-in page as halvern://app/index.html and refuses every other address.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  /// `page` is the HTML served for /index.html.
  explicit AssetSchemeHandler(QByteArray page, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QByteArray page_;
};

}  // namespace halvern::window
