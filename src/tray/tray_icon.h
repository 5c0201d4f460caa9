#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <cstdint>
#include <optional>
#include <span>

class QMenu;

namespace halvern::tray {

/// The tray icon's freedesktop name; hosts that look it up recolour "-symbolic" icons.
inline constexpr char SYMBOLIC_ICON_NAME[] = "halvern-tray-symbolic";

/// The program's resource directory laid out as an icon theme search path (hicolor/...), so a
/// run from the build tree finds the symbolic icon without an installed package.
inline constexpr char RESOURCE_ICON_PATH[] = ":/halvern/icons";

/// How Qt shows this process's tray icon. Qt decides once, when the first icon is made: its own
/// StatusNotifierItem when a host is registered (or off X11), else the XEmbed tray.
enum class TrayHost {
  Pixels,  ///< only pixels reach the panel (XEmbed), and the menu is Qt's own widget
  QtDBus,  ///< Qt's StatusNotifierItem, with the menu exported through Qt's DBusMenu
  Other,   ///< another platform tray (a platform theme's own), which takes icons by name
};

/// Which host an attached context menu reveals: Qt gives it a platform menu of its D-Bus
/// export, of another platform tray, or none when the XEmbed tray draws the menu itself.
TrayHost tray_host(QMenu& attached_menu);

/// The foreground colour in a system tray's _NET_SYSTEM_TRAY_COLORS property (system tray
/// protocol 0.3): CARDINALs red, green, blue of the foreground in 0-65535, then those of the
/// error, warning and success colours. Absent when fewer than three or out of range.
std::optional<QColor> tray_foreground(std::span<const std::uint32_t> cardinals);

/// An XEmbed system tray owns the X display's tray selection. False off X11. Asks the X server,
/// never Qt (whose answer would decide the process's tray for good, see tray.h).
bool xembed_tray_present();

/// The foreground colour that the X display's system tray announces, if it announces one.
/// Absent off X11, without a tray, or without the property.
std::optional<QColor> announced_tray_foreground();

/// `mask` in `colour`: only the mask's alpha counts.
QImage tinted(const QImage& mask, const QColor& colour);

/// `mask` in `colour` inside a thin translucent ring of the opposite lightness, for a tray that
/// does not say its colours: the glyph then shows on a light panel and on a dark one alike.
QImage haloed(const QImage& mask, const QColor& colour);

/// The symbolic icon from the icon theme (installed, or the program's resource copy), named so
/// that a StatusNotifierItem exports its name; `fallback` when no theme has it.
QIcon symbolic_icon(const QIcon& fallback);

}  // namespace halvern::tray
