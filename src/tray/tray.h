#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <vector>

#include "menu/content.h"
#include "tray/tray_icon.h"

class QMenu;

namespace halvern::tray {

/// Who draws a menu's labels: Qt's own menu widget (also macOS's menu), or a panel that reads
/// them through Qt's DBusMenu export.
enum class MenuLabels { Widget, DBusMenu };

/// The action text that makes the menu show `text` exactly. A widget turns "&" into a mnemonic,
/// so every "&" is doubled. Qt's DBusMenu export turns the first "&" into "_" and passes the
/// rest through, and there a single "_" marks the access key while "__" shows one "_": so every
/// "_" is doubled and only the first "&" (which then shows as itself, as the access key).
QString menu_text(const std::string& text, MenuLabels labels = MenuLabels::Widget);

/// The tooltip text that makes the host show `text` exactly: escaped only where Qt draws the
/// tooltip itself and would take it for rich text.
QString tooltip_text(const std::string& text, TrayHost host);

/// What the upgrade item shows while the upgrade it started runs.
inline constexpr char UPGRADING_TEXT[] = "Upgrading the daemon\u2026";

/// Makes `menu`'s actions show the core's menu items. Each item is one action for as long as it is
/// in the menu: an item that stays keeps its action (and so its DBusMenu id and its meaning), one
/// that leaves is removed and deleted later, one that comes gets a new action. Items are told
/// apart by id and occurrence, separators by which groups they part; an action never turns from
/// a separator into an item or back. Each action keeps its item id in data() and objectName().
void build_menu(QMenu& menu, const std::vector<MenuItem>& items,
                MenuLabels labels = MenuLabels::Widget);

/// What a primary click on the icon does, by the host that shows it.
enum class PrimaryClick {
  PopUpMenu,   ///< Qt's own menu at the cursor: an XEmbed tray on X11, where X11 places it
  OpenWindow,  ///< the window, as "Open Halvern" does: a StatusNotifierItem host, whose own menu
               ///< is on the secondary click (or, as GNOME's, on the primary one before Activate)
  Nothing,     ///< macOS: the status item opens the menu itself
};
PrimaryClick primary_click(TrayHost host);

/// The tray icon: an image, a tooltip and a menu whose items the status poller replaces. On macOS
/// the image is a template; elsewhere the icon is the symbolic theme icon that panels recolour,
/// or, where only pixels reach the panel, the image in the tray's own foreground colour.
///
/// One QMenu is attached for the icon's whole life and only its actions change. Qt's D-Bus export
/// (QDBusTrayIcon) deletes the exported menu's adaptor as soon as another menu is attached, while
/// calls a panel made to it (GetLayout, Event) may already be queued from Qt's D-Bus thread: they
/// would then be delivered to freed memory.
///
/// The icon itself is made only by show_icon(), once a host is there to show it: Qt decides for
/// the process's whole life, at the first icon it makes (or the first isSystemTrayAvailable()),
/// whether a StatusNotifierItem host exists, so asking it before the host came would leave the app
/// without an icon for good.
class Tray : public QObject {
  Q_OBJECT

 public:
  /// A tray of the icon drawn from the mask `image`, the tooltip "Halvern" and `items` as its
  /// menu; nothing shows until show_icon().
  Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent = nullptr);
  ~Tray() override;

  /// Makes the icon and shows it, once; later calls do nothing. Call once a host is there (or,
  /// on X11, to let Qt's XEmbed tray take it).
  void show_icon();
  /// The icon has been made: a host showed it, or will show it again when it comes back.
  bool has_icon() const { return icon_ != nullptr; }
  /// Hides the icon, if there is one.
  void hide_icon();

  /// Replaces the menu's items, then the tooltip. UI thread only.
  void replace(const TrayView& view);
  /// While the menu's upgrade runs, its item reads UPGRADING_TEXT and cannot be chosen, also in
  /// every menu that replace() builds meanwhile; false gives the item back as the core made it.
  void set_upgrading(bool upgrading);
  /// The menu attached to the icon, the same for the icon's whole life.
  QMenu* menu() const { return menu_.get(); }
  /// The icon, or null before show_icon().
  QSystemTrayIcon* icon() { return icon_.get(); }
  /// How Qt shows this icon, found from the first attached menu; Pixels before show_icon().
  TrayHost host() const { return host_; }

 signals:
  /// A menu item was chosen; carries its id.
  void chosen(const QString& id);
  /// A menu is about to be shown: a choice may follow.
  void menu_opening();
  /// A primary click on a host where it means opening the window.
  void open_requested();

 private:
  void show_items(const std::vector<MenuItem>& items);
  void show_upgrading();
  QIcon icon_for_host() const;

  QImage image_;
  QString tooltip_;
  TrayHost host_ = TrayHost::Pixels;
  MenuLabels labels_ = MenuLabels::Widget;
  std::vector<MenuItem> items_;
  bool upgrading_ = false;
  std::unique_ptr<QMenu> menu_;
  // Declared after the menu, so that it goes first and lets go of it.
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace halvern::tray
