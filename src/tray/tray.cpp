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

void build_menu(QMenu& menu, const std::vector<MenuItem>& items, MenuLabels labels) {
  const QList<QAction*> before = menu.actions();
  qsizetype at = 0;
  for (const MenuItem& item : items) {
    const bool separator = item.kind == MenuItem::Kind::Separator;
    QAction* action = at < before.size() ? before[at] : nullptr;
    ++at;
    if (!action) action = separator ? menu.addSeparator() : menu.addAction(QString());
    action->setSeparator(separator);
    const QString id = separator ? QString() : QString::fromStdString(item.id);
    if (action->data().toString() != id) action->setData(id);
    if (action->objectName() != id) action->setObjectName(id);
    const QString text = separator ? QString() : menu_text(item.text, labels);
    if (action->text() != text) action->setText(text);
    action->setEnabled(separator || item.enabled);
  }
  // The action being handled right now may be among these.
  for (; at < before.size(); ++at) {
    menu.removeAction(before[at]);
    before[at]->deleteLater();
  }
}

PrimaryClick primary_click(TrayHost host) {
#ifdef Q_OS_MACOS
  (void)host;
  return PrimaryClick::Nothing;
#else
  return host == TrayHost::Pixels ? PrimaryClick::PopUpMenu : PrimaryClick::OpenWindow;
#endif
}

Tray::Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent)
    : QObject(parent), image_(image), menu_(std::make_unique<QMenu>()) {
  icon_.setToolTip(QString::fromLatin1(shell::PRODUCT_NAME));
  connect(menu_.get(), &QMenu::triggered, this,
          [this](QAction* action) { emit chosen(action->data().toString()); });
  connect(menu_.get(), &QMenu::aboutToShow, this, &Tray::menu_opening);
  // Attached before the icon shows, and never replaced (see the class comment).
  icon_.setContextMenu(menu_.get());
  host_ = tray_host(*menu_);
  if (host_ == TrayHost::QtDBus) labels_ = MenuLabels::DBusMenu;
  show_items(items);
  icon_.setIcon(icon_for_host());
  // A StatusNotifierItem host sends Activate on a primary click because Qt 6.4 says ItemIsMenu
  // false; a menu of our own there would be a top-level window without a parent, which Wayland
  // puts in a corner. The host's own rendering of the menu is on its secondary click.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    switch (primary_click(host_)) {
      case PrimaryClick::PopUpMenu:
        menu_->popup(QCursor::pos());
        break;
      case PrimaryClick::OpenWindow:
        emit open_requested();
        break;
      case PrimaryClick::Nothing:
        break;
    }
  });
  // Without a StatusNotifierItem host at start Qt falls back to an XEmbed tray for the icon's
  // whole life, which exists only on X11: elsewhere (Wayland) showing the icon could never draw
  // it and only makes Qt warn about the X11 tray's signals.
#ifndef Q_OS_MACOS
  if (!QSystemTrayIcon::isSystemTrayAvailable() &&
      QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
#endif
  icon_.show();
}

Tray::~Tray() { icon_.setContextMenu(nullptr); }

void Tray::replace(const TrayView& view) {
  show_items(view.items);
  icon_.setToolTip(QString::fromStdString(view.tooltip));
}

void Tray::set_upgrading(bool upgrading) {
  if (upgrading_ == upgrading) return;
  upgrading_ = upgrading;
  show_upgrading();
}

void Tray::show_upgrading() {
  const auto item = std::find_if(items_.begin(), items_.end(),
                                 [](const MenuItem& i) { return i.id == UPGRADE_ID; });
  if (item == items_.end()) return;
  const QString text = menu_text(upgrading_ ? std::string(UPGRADING_TEXT) : item->text, labels_);
  for (QAction* action : menu_->actions()) {
    if (action->data().toString() != QLatin1String(UPGRADE_ID)) continue;
    if (action->text() != text) action->setText(text);
    action->setEnabled(!upgrading_ && item->enabled);
  }
}

void Tray::show_items(const std::vector<MenuItem>& items) {
  items_ = items;
  // In place: the menu may be open right now, and a panel may be reading it.
  build_menu(*menu_, items, labels_);
  if (upgrading_) show_upgrading();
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
