/*
 * Assembles the page and script the shell needs from compiled-in resources. The first failure
 * stops the work and leaves its reason in `error`.
 */
#include "context.h"

#include <QFile>

namespace halvern::shell {
namespace {

// `error` is written without a null test on failure and left untouched on success.
std::optional<QByteArray> read_resource(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  return file.readAll();
}

}  // namespace

std::optional<QString> bridge_script(QString* error) {
  const auto channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"), error);
  if (!channel) return std::nullopt;
  const auto bridge = read_resource(QStringLiteral(":/halvern/bridge.js"), error);
  if (!bridge) return std::nullopt;

  const QString marker = QStringLiteral("/* qwebchannel.js */");
  QString script = QString::fromUtf8(*bridge);
  // Without this test the replacement below would silently change nothing, and the script would
  // lack the channel library.
  if (!script.contains(marker)) {
    *error = QStringLiteral("the bridge script has no place for qwebchannel.js");
    return std::nullopt;
  }
  // Puts the library's text wherever the marker stands.
  script.replace(marker, QString::fromUtf8(*channel));
  return script;
}

std::optional<AppContext> build_context(QString* error) {
  const auto page = read_resource(QString::fromLatin1(PAGE_RESOURCE), error);
  if (!page) return std::nullopt;
  auto script = bridge_script(error);
  if (!script) return std::nullopt;
  return AppContext{*page, std::move(*script)};
}

}  // namespace halvern::shell
