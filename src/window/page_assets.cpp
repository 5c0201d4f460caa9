/*
 * Builds the page bytes and the two finished bridge scripts from compiled-in resources, filling
 * the script templates' markers with the web channel library and the app's origin; the first
 * failure ends the work with nullopt and a message.
 */
#include "window/page_assets.h"

#include <QFile>
#include <tuple>

#include "window/asset_scheme.h"

namespace halvern::window {
namespace {

// Writes `error`, which must not be null, only on failure; an empty resource is still a success,
// since callers test the optional and not the bytes.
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

  QString world_script = QString::fromUtf8(*world);
  QString page_script = QString::fromUtf8(*page);
  // Both scripts check the document's origin against the one the scheme handler serves.
  const QString origin = QStringLiteral("{protocol: '%1:', host: '%2'}")
                             .arg(QLatin1String(APP_SCHEME), QLatin1String(APP_HOST));
  // The tuples hold pointers, so each pass edits the strings above; the world script is filled
  // twice, library first.
  for (auto [script, marker, text] :
       {std::tuple{&world_script, QStringLiteral("/* qwebchannel.js */"),
                   QString::fromUtf8(*channel)},
        std::tuple{&world_script, QStringLiteral("/* app origin */ null"), origin},
        std::tuple{&page_script, QStringLiteral("/* app origin */ null"), origin}}) {
    // replace() silently does nothing without its marker, so a script could otherwise go out with
    // its origin still null.
    if (!script->contains(marker)) {
      *error = QStringLiteral("a bridge script has no place for %1").arg(marker);
      return std::nullopt;
    }
    script->replace(marker, text);
  }
  return BridgeScripts{std::move(world_script), std::move(page_script)};
}

std::optional<PageAssets> load_page_assets(QString* error) {
  const auto page = read_resource(QString::fromLatin1(PAGE_RESOURCE), error);
  if (!page) return std::nullopt;
  auto scripts = bridge_scripts(error);
  if (!scripts) return std::nullopt;
  // Copying the const page is cheap: QByteArray shares its data.
  return PageAssets{*page, std::move(*scripts)};
}

}  // namespace halvern::window
