#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace halvern::window {

/// Resource path of the compiled-in machine page.
inline constexpr char PAGE_RESOURCE[] = ":/halvern/index.html";

/// The two scripts the bridge injects: `world` runs in the isolated world that holds the web
/// channel (qwebchannel.js built in), `page` in the page's own world, where it defines
/// window.halvernBridge.
struct BridgeScripts {
  QString world;
  QString page;
};

/// What the window needs before it starts: the compiled-in page and the bridge's scripts.
struct PageAssets {
  QByteArray page;
  BridgeScripts bridge;
};

/// The bridge's injected scripts; on failure sets `error`.
std::optional<BridgeScripts> bridge_scripts(QString* error);

/// Reads the compiled-in page and assembles the bridge scripts; on failure sets `error`.
std::optional<PageAssets> load_page_assets(QString* error);

}  // namespace halvern::window
