#include "window/daemon_guard.h"

#include <QUrl>

#include "daemon/listener.h"

namespace halvern {

void DaemonGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
      scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
    return;
  }
  // The web engine's own parsing gives the host it connects to; the check reads it back as a URL
  // of its own. Only loopback hosts are looked at, and only the listener tables are read.
  const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
  const QString origin = QStringLiteral("%1://%2:%3")
                             .arg(secure ? QStringLiteral("https") : QStringLiteral("http"),
                                  url.host(QUrl::FullyEncoded).contains(u':')
                                      ? u'[' + url.host(QUrl::FullyEncoded) + u']'
                                      : url.host(QUrl::FullyEncoded))
                             .arg(url.port(secure ? 443 : 80));
  if (check_daemon_listener(origin.toStdString()).kind == ListenerCheck::Kind::Foreign) {
    info.block(true);
  }
}

}  // namespace halvern
