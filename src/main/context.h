#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace halvern::shell {

/// Resource path of the compiled-in machine page.
inline constexpr char PAGE_RESOURCE[] = ":/halvern/index.html";

/// What the shell needs before it starts: the compiled-in page and the bridge's injected script.
struct AppContext {
  QByteArray page;
  QString bridge_script;
};

/// The bridge script injected into the window's pages, with qwebchannel.js built in; on failure
/// sets `error`.
std::optional<QString> bridge_script(QString* error);

/// Reads the compiled-in page and assembles the bridge script; on failure sets `error`.
std::optional<AppContext> build_context(QString* error);

}  // namespace halvern::shell
