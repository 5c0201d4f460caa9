#include "shell/opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace halvern::shell {

std::optional<std::string> open_external(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  if (!QDesktopServices::openUrl(parsed)) return "could not open " + url;
  return std::nullopt;
}

}  // namespace halvern::shell
