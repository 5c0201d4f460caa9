#include "tray/tray.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QTextDocument>
#include <algorithm>
#include <cstdint>
#include <map>

#include "shell/identity.h"

namespace halvern::tray {
namespace {

// The core's id for the item that starts the daemon's upgrade.
constexpr char UPGRADE_ID[] = "upgrade";

// Which item of the menu an action is, for as long as that item is in the menu.
constexpr char ROLE_PROPERTY[] = "halvern_menu_role";

// Who each item is across menus: an item by its id and which occurrence of that id it is (two
// harnesses may share a name); a separator by its place among the separators, the menu's groups
// being fixed, so it is always the one between the same two groups. The two kinds never share a
// role, so no action turns from one into the other.
std::vector<QString> item_roles(const std::vector<MenuItem>& items) {
  std::vector<QString> roles;
  roles.reserve(items.size());
  std::map<std::string, int> seen;
  int separators = 0;
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      roles.push_back(QStringLiteral("S%1").arg(separators++));
    } else {
      const int occurrence = seen[item.id]++;
      roles.push_back(QStringLiteral("I%1:").arg(occurrence) + QString::fromStdString(item.id));
    }
  }
  return roles;
}

// Marks a longest strictly increasing subsequence of `values`.
std::vector<bool> longest_increasing(const std::vector<qsizetype>& values) {
  std::vector<std::size_t> tails;  // index of the smallest tail of each length
  std::vector<std::size_t> before(values.size(), SIZE_MAX);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto at = std::lower_bound(tails.begin(), tails.end(), values[i],
                                     [&](std::size_t t, qsizetype v) { return values[t] < v; });
    if (at != tails.begin()) before[i] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<bool> marked(values.size(), false);
  for (std::size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = before[i]) {
    marked[i] = true;
  }
  return marked;
}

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
  const std::vector<QString> roles = item_roles(items);
  QHash<QString, qsizetype> wanted;
  for (qsizetype i = 0; i < static_cast<qsizetype>(roles.size()); ++i) wanted.insert(roles[i], i);

  // Leaving items go first, and their ids with them. The action being handled right now may be
  // among them, so it is deleted later.
  QHash<QString, QAction*> staying;
  for (QAction* action : menu.actions()) {
    const QString role = action->property(ROLE_PROPERTY).toString();
    if (!wanted.contains(role) || staying.contains(role)) {
      menu.removeAction(action);
      action->deleteLater();
    } else {
      staying.insert(role, action);
    }
  }

  // Qt's menu export gives an action a new DBusMenu id whenever it is inserted, so only the
  // staying items out of their new order are moved: the most that can stay in place do.
  QList<QAction*> present = menu.actions();
  std::vector<qsizetype> order;
  order.reserve(static_cast<std::size_t>(present.size()));
  for (QAction* action : present)
    order.push_back(wanted.value(action->property(ROLE_PROPERTY).toString()));
  std::vector<bool> in_place = longest_increasing(order);
  for (qsizetype i = 0; i < present.size(); ++i) {
    if (!in_place[static_cast<std::size_t>(i)]) menu.removeAction(present[i]);
  }

  for (qsizetype at = 0; at < static_cast<qsizetype>(items.size()); ++at) {
    const MenuItem& item = items[static_cast<std::size_t>(at)];
    const bool separator = item.kind == MenuItem::Kind::Separator;
    QAction* action = staying.value(roles[static_cast<std::size_t>(at)]);
    const QString text = separator ? QString() : menu_text(item.text, labels);
    if (!action) {
      // Everything is set before the action joins the menu, so the export shows it whole.
      action = new QAction(&menu);
      action->setSeparator(separator);
      action->setProperty(ROLE_PROPERTY, roles[static_cast<std::size_t>(at)]);
      const QString id = separator ? QString() : QString::fromStdString(item.id);
      action->setData(id);
      action->setObjectName(id);
    }
    if (action->text() != text) action->setText(text);
    action->setEnabled(separator || item.enabled);
    present = menu.actions();
    if (at < present.size() && present[at] == action) continue;
    menu.insertAction(at < present.size() ? present[at] : nullptr, action);
  }
}

QString tooltip_text(const std::string& text, TrayHost host) {
  QString shown = QString::fromStdString(text);
  // Qt's own tooltip (the XEmbed tray's) shows a text that looks like markup as rich text. A
  // StatusNotifierItem host gets the text as the tooltip's title, which is plain text there
  // (Plasma draws it as Text.PlainText): escaping it would show the entities.
  if (host == TrayHost::Pixels && Qt::mightBeRichText(shown))
    return Qt::convertFromPlainText(shown);
  return shown;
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
    : QObject(parent),
      image_(image),
      tooltip_(QString::fromLatin1(shell::PRODUCT_NAME)),
      menu_(std::make_unique<QMenu>()) {
  connect(menu_.get(), &QMenu::triggered, this,
          [this](QAction* action) { emit chosen(action->data().toString()); });
  connect(menu_.get(), &QMenu::aboutToShow, this, &Tray::menu_opening);
  show_items(items);
}

Tray::~Tray() {
  if (icon_) icon_->setContextMenu(nullptr);
}

void Tray::show_icon() {
  if (icon_) return;
  // Constructing the icon is what makes Qt decide how it is shown (see the class comment).
  icon_ = std::make_unique<QSystemTrayIcon>();
  // Attached before the icon shows, and never replaced (see the class comment).
  icon_->setContextMenu(menu_.get());
  host_ = tray_host(*menu_);
  if (host_ == TrayHost::QtDBus) {
    labels_ = MenuLabels::DBusMenu;
    // The labels were made for a widget until now.
    show_items(items_);
  }
  icon_->setToolTip(tooltip_text(tooltip_.toStdString(), host_));
  icon_->setIcon(icon_for_host());
  // A StatusNotifierItem host sends Activate on a primary click because Qt 6.4 says ItemIsMenu
  // false; a menu of our own there would be a top-level window without a parent, which Wayland
  // puts in a corner. The host's own rendering of the menu is on its secondary click.
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason why) {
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
  icon_->show();
}

void Tray::hide_icon() {
  if (icon_) icon_->hide();
}

void Tray::replace(const TrayView& view) {
  show_items(view.items);
  tooltip_ = QString::fromStdString(view.tooltip);
  if (icon_) icon_->setToolTip(tooltip_text(view.tooltip, host_));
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
