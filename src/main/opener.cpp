/*
 * Hands web and mail addresses to the desktop's handler, returning nothing on success and the
 * reason as text otherwise.
 */
#include "opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace halvern::shell {

std::optional<std::string> open_external(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  const QString scheme = parsed.scheme();
  if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
                            scheme != QLatin1String("mailto"))) {
    return "not opening " + url + ": only http, https and mailto addresses are opened";
  }
  if (!QDesktopServices::openUrl(parsed)) return "could not open " + url;
  return std::nullopt;
}

}  // namespace halvern::shell
