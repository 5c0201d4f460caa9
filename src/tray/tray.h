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

/// What the upgrade item shows while the upgrade it started runs.
inline constexpr char UPGRADING_TEXT[] = "Upgrading the daemon\u2026";

/// Turns the core's menu items into a QMenu, owned by the caller. Each action keeps its item id
/// in data() and objectName(); separators become menu separators.
std::unique_ptr<QMenu> build_menu(const std::vector<MenuItem>& items,
                                  MenuLabels labels = MenuLabels::Widget);

/// The tray icon: an image, a tooltip and a menu that the status poller replaces. On macOS the
/// image is a template; elsewhere the icon is the symbolic theme icon that panels recolour, or,
/// where only pixels reach the panel, the image in the tray's own foreground colour.
class Tray : public QObject {
  Q_OBJECT

 public:
  /// Shows the icon drawn from the mask `image`, the tooltip "Halvern" and `items` as its menu.
  Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent = nullptr);
  ~Tray() override;

  /// Replaces the menu, then the tooltip. UI thread only.
  void replace(const TrayView& view);
  /// While the menu's upgrade runs, its item reads UPGRADING_TEXT and cannot be chosen, also in
  /// every menu that replace() builds meanwhile; false gives the item back as the core made it.
  void set_upgrading(bool upgrading);
  /// The menu now attached to the icon (the one a panel shows on a right click).
  QMenu* menu() const { return menu_.get(); }
  /// The menu that a left click pops up: Qt's widget, so its labels are the widget's.
  QMenu* popup_menu() const { return popup_ ? popup_.get() : menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }
  /// How Qt shows this icon, found from the first attached menu.
  TrayHost host() const { return host_; }

 signals:
  /// A menu item was chosen; carries its id.
  void chosen(const QString& id);
  /// A menu is about to be shown: a choice may follow.
  void menu_opening();

 private:
  void attach(const std::vector<MenuItem>& items);
  void show_upgrading(QMenu& menu, MenuLabels labels) const;
  std::unique_ptr<QMenu> connected(std::unique_ptr<QMenu> menu);
  QIcon icon_for_host() const;

  QImage image_;
  QSystemTrayIcon icon_;
  TrayHost host_ = TrayHost::Pixels;
  MenuLabels labels_ = MenuLabels::Widget;
  std::vector<MenuItem> items_;
  bool upgrading_ = false;
  std::unique_ptr<QMenu> menu_;
  // Only when the attached menu's labels are DBusMenu's: the widget menu for left clicks.
  std::unique_ptr<QMenu> popup_;
};

}  // namespace halvern::tray
