#include "tray.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>

#include "identity.h"

namespace halvern::shell {
namespace {

// macOS's status item opens the attached menu on a left click by itself; elsewhere a left click
// only reports Trigger (Qt 6.4 exports the StatusNotifierItem with ItemIsMenu false), so the
// tray pops the menu up itself.
#ifdef Q_OS_MACOS
constexpr bool POP_UP_ON_TRIGGER = false;
#else
constexpr bool POP_UP_ON_TRIGGER = true;
#endif

}  // namespace

QString menu_text(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return shown;
}

std::unique_ptr<QMenu> build_menu(const std::vector<MenuItem>& items) {
  auto menu = std::make_unique<QMenu>();
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(menu_text(item.text));
    const QString id = QString::fromStdString(item.id);
    action->setData(id);
    action->setObjectName(id);
    action->setEnabled(item.enabled);
  }
  return menu;
}

Tray::Tray(const QImage& image, const std::vector<MenuItem>& items, QObject* parent)
    : QObject(parent) {
  QIcon icon(QPixmap::fromImage(image));
  icon.setIsMask(true);
  icon_.setIcon(icon);
  icon_.setToolTip(QString::fromLatin1(PRODUCT_NAME));
  attach(build_menu(items));
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (POP_UP_ON_TRIGGER && why == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
  });
  icon_.show();
}

Tray::~Tray() { icon_.setContextMenu(nullptr); }

void Tray::replace(const std::vector<MenuItem>& items, const QString& tooltip) {
  attach(build_menu(items));
  icon_.setToolTip(tooltip);
}

void Tray::attach(std::unique_ptr<QMenu> menu) {
  connect(menu.get(), &QMenu::triggered, this,
          [this](QAction* action) { emit chosen(action->data().toString()); });
  icon_.setContextMenu(menu.get());
  // The old menu may be the one on screen, or the one whose action is being handled right now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
}

}  // namespace halvern::shell
