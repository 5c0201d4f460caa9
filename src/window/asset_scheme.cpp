#include "window/asset_scheme.h"

#include <QBuffer>
#include <QString>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cctype>

namespace halvern::window {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(APP_SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // Secure: the page is a secure context, so Chromium lets it fetch the loopback daemon (a
  // potentially trustworthy origin, CORS with Origin halvern://app) without mixed-content or
  // private-network blocking. No CorsEnabled: no other origin needs to fetch the page itself.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_origin(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String(APP_SCHEME) &&
         url.host() == QLatin1String(APP_HOST) && url.port() == -1 && url.userInfo().isEmpty();
}

QUrl page_address(const std::string& daemon_url) {
  // A browser keeps a '%' that starts no escape as it is, and the page decodes it back to '%';
  // QUrl would instead re-escape every '%' of the text, so such a '%' is written as %25 first.
  const auto hex = [&](size_t i) {
    return i < daemon_url.size() && std::isxdigit(static_cast<unsigned char>(daemon_url[i]));
  };
  std::string link = "index.html?daemon=";
  for (size_t i = 0; i < daemon_url.size(); ++i) {
    if (daemon_url[i] == '%' && !(hex(i + 1) && hex(i + 2))) {
      link += "%25";
    } else {
      link += daemon_url[i];
    }
  }
  // Parsed as one link, so '#' starts a fragment and '&' a new parameter exactly as in a browser;
  // TolerantMode escapes what cannot stand in a URL, such as spaces.
  const QUrl base(
      QStringLiteral("%1://%2/").arg(QLatin1String(APP_SCHEME), QLatin1String(APP_HOST)));
  return base.resolved(QUrl(QString::fromStdString(link), QUrl::TolerantMode));
}

AssetSchemeHandler::AssetSchemeHandler(QByteArray page, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), page_(std::move(page)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url) || url.path() != QLatin1String("/index.html")) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(page_);
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArrayLiteral("text/html;charset=utf-8"), body);
}

}  // namespace halvern::window
