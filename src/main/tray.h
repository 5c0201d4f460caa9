#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <vector>

#include "menu/content.h"

class QMenu;

namespace halvern::shell {

/// The text Qt should show for a menu line: '&' doubled so it never turns into a mnemonic.
QString menu_text(const std::string& text);

/// Turns the core's menu items into a QMenu, owned by the caller. Each action keeps its item id
/// in data() and objectName(); separators become menu separators.
std::unique_ptr<QMenu> build_menu(const std::vector<MenuItem>& items);

/// The tray icon: a template image, a tooltip and a menu that the status poller replaces.
class Tray : public QObject {
  Q_OBJECT

 public:
  /// Shows the icon with `image` as a mask, the tooltip "Halvern" and `items` as its menu.
  Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent = nullptr);
  ~Tray() override;

  /// Replaces the menu, then the tooltip. UI thread only.
  void replace(const std::vector<MenuItem>& items, const QString& tooltip);
  /// The menu now attached to the icon.
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }

 signals:
  /// A menu item was chosen; carries its id.
  void chosen(const QString& id);

 private:
  void attach(std::unique_ptr<QMenu> menu);

  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace halvern::shell
