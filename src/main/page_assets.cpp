/*
 * Reads the page and its two bridge scripts from the Qt resources and returns them as one bundle.
 * The first resource that cannot be read ends the load: the reason goes to the caller's `error`,
 * which must point to a string, and no partial bundle is returned.
 */
#include "page_assets.h"

#include <QFile>

namespace halvern::shell {
namespace {

std::optional<QByteArray> read_resource(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  return file.readAll();
}

}  // namespace

std::optional<BridgeScripts> bridge_scripts(QString* error) {
  const auto channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"), error);
  if (!channel) return std::nullopt;
  const auto world = read_resource(QStringLiteral(":/halvern/bridge_world.js"), error);
  if (!world) return std::nullopt;
  const auto page = read_resource(QStringLiteral(":/halvern/bridge_page.js"), error);
  if (!page) return std::nullopt;

  const QString marker = QStringLiteral("/* qwebchannel.js */");
  QString script = QString::fromUtf8(*world);
  if (!script.contains(marker)) {
    *error = QStringLiteral("the bridge script has no place for qwebchannel.js");
    return std::nullopt;
  }
  // Fills each occurrence of the marker with the library's source. The check above matters because
  // replace does nothing when the marker is absent, and the script would go out without the
  // library.
  script.replace(marker, QString::fromUtf8(*channel));
  return BridgeScripts{std::move(script), QString::fromUtf8(*page)};
}

std::optional<PageAssets> load_page_assets(QString* error) {
  const auto page = read_resource(QString::fromLatin1(PAGE_RESOURCE), error);
  if (!page) return std::nullopt;
  auto scripts = bridge_scripts(error);
  if (!scripts) return std::nullopt;
  return PageAssets{*page, std::move(*scripts)};
}

}  // namespace halvern::shell
