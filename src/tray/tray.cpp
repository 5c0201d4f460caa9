#include "tray/tray.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <algorithm>

#include "shell/identity.h"

namespace halvern::tray {
namespace {

// macOS's status item opens the attached menu on a left click by itself; elsewhere a left click
// only reports Trigger (Qt 6.4 exports the StatusNotifierItem with ItemIsMenu false), so the
// tray pops the menu up itself.
#ifdef Q_OS_MACOS
constexpr bool POP_UP_ON_TRIGGER = false;
#else
constexpr bool POP_UP_ON_TRIGGER = true;
#endif

// The core's id for the item that starts the daemon's upgrade.
constexpr char UPGRADE_ID[] = "upgrade";

}  // namespace

QString menu_text(const std::string& text, MenuLabels labels) {
  QString shown = QString::fromStdString(text);
  if (labels == MenuLabels::Widget) {
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return shown;
  }
  shown.replace(QLatin1Char('_'), QStringLiteral("__"));
  const qsizetype first = shown.indexOf(QLatin1Char('&'));
  if (first >= 0) shown.insert(first, QLatin1Char('&'));
  return shown;
}

std::unique_ptr<QMenu> build_menu(const std::vector<MenuItem>& items, MenuLabels labels) {
  auto menu = std::make_unique<QMenu>();
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(menu_text(item.text, labels));
    const QString id = QString::fromStdString(item.id);
    action->setData(id);
    action->setObjectName(id);
    action->setEnabled(item.enabled);
  }
  return menu;
}

Tray::Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent)
    : QObject(parent), image_(image) {
  icon_.setToolTip(QString::fromLatin1(shell::PRODUCT_NAME));
  attach(items);
  host_ = tray_host(*menu_);
  if (host_ == TrayHost::QtDBus) {
    labels_ = MenuLabels::DBusMenu;
    attach(items);
  }
  icon_.setIcon(icon_for_host());
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (POP_UP_ON_TRIGGER && why == QSystemTrayIcon::Trigger) popup_menu()->popup(QCursor::pos());
  });
  icon_.show();
}

Tray::~Tray() { icon_.setContextMenu(nullptr); }

void Tray::replace(const TrayView& view) {
  attach(view.items);
  icon_.setToolTip(QString::fromStdString(view.tooltip));
}

void Tray::set_upgrading(bool upgrading) {
  if (upgrading_ == upgrading) return;
  upgrading_ = upgrading;
  // In place rather than rebuilt: the menu may be open right now.
  show_upgrading(*menu_, labels_);
  if (popup_) show_upgrading(*popup_, MenuLabels::Widget);
}

void Tray::show_upgrading(QMenu& menu, MenuLabels labels) const {
  const auto item = std::find_if(items_.begin(), items_.end(),
                                 [](const MenuItem& i) { return i.id == UPGRADE_ID; });
  if (item == items_.end()) return;
  const QString text = menu_text(upgrading_ ? std::string(UPGRADING_TEXT) : item->text, labels);
  for (QAction* action : menu.actions()) {
    if (action->data().toString() != QLatin1String(UPGRADE_ID)) continue;
    action->setText(text);
    action->setEnabled(!upgrading_ && item->enabled);
  }
}

std::unique_ptr<QMenu> Tray::connected(std::unique_ptr<QMenu> menu) {
  connect(menu.get(), &QMenu::triggered, this,
          [this](QAction* action) { emit chosen(action->data().toString()); });
  connect(menu.get(), &QMenu::aboutToShow, this, &Tray::menu_opening);
  return menu;
}

void Tray::attach(const std::vector<MenuItem>& items) {
  items_ = items;
  auto menu = connected(build_menu(items, labels_));
  if (upgrading_) show_upgrading(*menu, labels_);
  icon_.setContextMenu(menu.get());
  // The old menus may be on screen, or the one whose action is being handled right now.
  if (menu_) menu_.release()->deleteLater();
  if (popup_) popup_.release()->deleteLater();
  menu_ = std::move(menu);
  if (labels_ != MenuLabels::Widget) {
    popup_ = connected(build_menu(items, MenuLabels::Widget));
    if (upgrading_) show_upgrading(*popup_, MenuLabels::Widget);
  }
}

QIcon Tray::icon_for_host() const {
#ifdef Q_OS_MACOS
  QIcon icon(QPixmap::fromImage(image_));
  icon.setIsMask(true);
  return icon;
#else
  // Only the XEmbed tray asks for the panel's colour; elsewhere (and where an XEmbed tray such as
  // tint2 says nothing) the window text colour is the best guess, ringed so that it also shows
  // on a panel of the opposite lightness: for the rare host that can neither find nor recolour
  // the symbolic icon.
  const std::optional<QColor> announced =
      host_ == TrayHost::Pixels ? announced_tray_foreground() : std::nullopt;
  const QImage drawn = announced
                           ? tinted(image_, *announced)
                           : haloed(image_, QGuiApplication::palette().color(QPalette::WindowText));
  const QIcon pixels(QPixmap::fromImage(drawn));
  return host_ == TrayHost::Pixels ? pixels : symbolic_icon(pixels);
#endif
}

}  // namespace halvern::tray
