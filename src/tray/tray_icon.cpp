#include "tray/tray_icon.h"

#include <qpa/qplatformmenu.h>

#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <memory>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <QByteArray>
#endif

namespace halvern::tray {

TrayHost tray_host(QMenu& attached_menu) {
  const QPlatformMenu* platform = attached_menu.platformMenu();
  if (!platform) return TrayHost::Pixels;
  // QDBusPlatformMenu is private to Qt; its class name is the one stable mark of Qt's own export.
  if (qstrcmp(platform->metaObject()->className(), "QDBusPlatformMenu") == 0) {
    return TrayHost::QtDBus;
  }
  return TrayHost::Other;
}

std::optional<QColor> tray_foreground(std::span<const std::uint32_t> cardinals) {
  if (cardinals.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (cardinals[i] > 0xffff) return std::nullopt;
  }
  return QColor(QRgba64::fromRgba64(quint16(cardinals[0]), quint16(cardinals[1]),
                                    quint16(cardinals[2]), 0xffff));
}

#if QT_CONFIG(xcb)
namespace {

template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
XcbReply<Reply> take(Reply* reply) {
  return XcbReply<Reply>(reply, &std::free);
}

xcb_atom_t existing_atom(xcb_connection_t* c, const QByteArray& name) {
  auto reply = take(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, quint16(name.size()), name.constData()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The X connection and the owner of the system tray selection of the screen that $DISPLAY
// names, as the tray protocol keys it; no owner off X11 or without a tray.
struct TrayOwner {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
};

TrayOwner tray_owner() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return {};

  int display = 0;
  int screen = 0;
  char* host = nullptr;
  if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
  std::free(host);

  const xcb_atom_t selection =
      existing_atom(c, QByteArrayLiteral("_NET_SYSTEM_TRAY_S") + QByteArray::number(screen));
  if (selection == XCB_ATOM_NONE) return {c, XCB_WINDOW_NONE};
  auto owner =
      take(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  return {c, owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE)};
}

}  // namespace

bool xembed_tray_present() { return tray_owner().window != XCB_WINDOW_NONE; }

std::optional<QColor> announced_tray_foreground() {
  const TrayOwner owner = tray_owner();
  if (owner.window == XCB_WINDOW_NONE) return std::nullopt;
  xcb_connection_t* c = owner.connection;
  const xcb_atom_t colours = existing_atom(c, QByteArrayLiteral("_NET_SYSTEM_TRAY_COLORS"));
  if (colours == XCB_ATOM_NONE) return std::nullopt;

  auto property = take(xcb_get_property_reply(
      c, xcb_get_property(c, 0, owner.window, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr));
  if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32) {
    return std::nullopt;
  }
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
  const size_t count = size_t(xcb_get_property_value_length(property.get())) / 4;
  return tray_foreground(std::span(values, count));
}
#else
bool xembed_tray_present() { return false; }
std::optional<QColor> announced_tray_foreground() { return std::nullopt; }
#endif

QImage tinted(const QImage& mask, const QColor& colour) {
  QImage out = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), QColor(colour.red(), colour.green(), colour.blue()));
  p.end();
  return out;
}

QImage haloed(const QImage& mask, const QColor& colour) {
  const bool dark = colour.lightnessF() < 0.5;
  const QImage ring = tinted(mask, dark ? QColor(Qt::white) : QColor(Qt::black));
  QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  // About one pixel at the size panels show the icon (16 to 24 px of a 44 px image).
  const int r = std::max(1, mask.width() / 22);
  p.setOpacity(0.8);
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      if (dx != 0 || dy != 0) p.drawImage(dx, dy, ring);
    }
  }
  p.setOpacity(1.0);
  p.drawImage(0, 0, tinted(mask, colour));
  p.end();
  return out;
}

QIcon symbolic_icon(const QIcon& fallback) {
  const QString own = QString::fromLatin1(RESOURCE_ICON_PATH);
  QStringList paths = QIcon::themeSearchPaths();
  if (!paths.contains(own)) {
    // Last, so an installed copy (and its icon cache) is found first.
    paths.append(own);
    QIcon::setThemeSearchPaths(paths);
  }
  // Without a theme name Qt looks nowhere; hicolor is the freedesktop default that every theme
  // falls back to. Only platforms with no icon theme (offscreen) leave it empty.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
  return QIcon::fromTheme(QString::fromLatin1(SYMBOLIC_ICON_NAME), fallback);
}

}  // namespace halvern::tray
