#include "shell/opener.h"

#include <QtGlobal>

#include "base/web_address.h"

#ifdef Q_OS_MACOS
#include <QDesktopServices>
#include <QUrl>
#else
#include "manage/process.h"
#endif

namespace halvern::shell {

std::optional<std::string> open_external(const std::string& url, const Environment& env) {
  if (!is_web_address(url)) return std::string(NOT_WEB_ADDRESS);
  const std::string failed = "could not open " + url;
#ifdef Q_OS_MACOS
  // LaunchServices hands the address to the browser without starting a child of ours.
  (void)env;
  const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  if (!QDesktopServices::openUrl(parsed)) return failed;
  return std::nullopt;
#else
  // Started by hand rather than through QDesktopServices, which hands the browser every
  // descriptor of ours without close-on-exec and the process's environment as it is now.
  const std::optional<std::string> program = find_program("xdg-open", env);
  if (!program || start_detached(*program, {url}, env) != 0) return failed;
  return std::nullopt;
#endif
}

}  // namespace halvern::shell
