#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <algorithm>

#include "shell/qt_app.h"
#include "tray/tray.h"

namespace halvern::tray {
namespace {

MenuItem item(std::string id, std::string text, bool enabled) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled};
}

MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, "", "", false}; }

TEST(BuildMenu, KeepsOrderIdsEnabledFlagsSeparatorsAndLiteralAmpersands) {
  const std::vector<MenuItem> items = {
      item("summary", "studio · linked · relay.halvern.dev", false),
      separator(),
      item("h:a&b", "a&b · running", false),
      item("h:&&x", "&&x · stopped · 3 unread", false),
      separator(),
      item("open", "Open Halvern", true),
      item("quit", "Quit", true),
  };
  QMenu menu;
  build_menu(menu, items);
  const QList<QAction*> actions = menu.actions();
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(items.size()));
  for (qsizetype i = 0; i < actions.size(); ++i) {
    const MenuItem& want = items[static_cast<size_t>(i)];
    QAction* got = actions[i];
    SCOPED_TRACE(want.text);
    EXPECT_EQ(got->isSeparator(), want.kind == MenuItem::Kind::Separator);
    if (got->isSeparator()) continue;
    EXPECT_EQ(got->data().toString().toStdString(), want.id);
    EXPECT_EQ(got->objectName().toStdString(), want.id);
    EXPECT_EQ(got->isEnabled(), want.enabled);
    // iconText() is the text as Qt shows it once mnemonics are stripped.
    EXPECT_EQ(got->iconText().toStdString(), want.text);
    EXPECT_TRUE(QKeySequence::mnemonic(got->text()).isEmpty());
  }
}

TEST(Tray, ReplaceChangesTheOneAttachedMenuInPlaceThenTheTooltip) {
  QImage image(44, 44, QImage::Format_ARGB32);
  image.fill(Qt::black);
  Tray tray(image, {item("summary", "Daemon not running", false), item("quit", "Quit", true)});
  EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("Halvern"));
#ifdef Q_OS_MACOS
  EXPECT_TRUE(tray.icon().icon().isMask());
#endif
  QMenu* const attached = tray.menu();
  EXPECT_EQ(tray.icon().contextMenu(), attached);
  QPointer<QAction> summary = attached->actions().at(0);
  QPointer<QAction> quit = attached->actions().at(1);

  // More items, a separator where an item was: the menu object stays, its actions change.
  tray.replace(TrayView{{item("open", "Open", true), separator(), item("quit", "Quit", true)},
                        "studio · linked"});
  EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("studio · linked"));
  EXPECT_EQ(tray.icon().contextMenu(), attached);
  EXPECT_EQ(tray.menu(), attached);
  ASSERT_EQ(attached->actions().size(), 3);
  EXPECT_EQ(attached->actions().at(0), summary.data());
  EXPECT_TRUE(attached->actions().at(1)->isSeparator());
  EXPECT_EQ(attached->actions().at(1), quit.data());

  QStringList chosen;
  QObject::connect(&tray, &Tray::chosen, [&](const QString& id) { chosen << id; });
  attached->actions().at(0)->trigger();
  EXPECT_EQ(chosen, QStringList{QStringLiteral("open")});

  // Fewer items: the surplus actions go once the event loop runs, not while a choice is handled.
  QPointer<QAction> surplus = attached->actions().at(2);
  tray.replace(TrayView{{item("quit", "Quit", true)}, "x"});
  ASSERT_EQ(attached->actions().size(), 1);
  EXPECT_FALSE(surplus.isNull());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(surplus.isNull());
  attached->actions().at(0)->trigger();
  EXPECT_EQ(chosen, (QStringList{QStringLiteral("open"), QStringLiteral("quit")}));
}

TEST(PrimaryClick, PopsUpQtsMenuOnlyWhereOnlyPixelsReachTheTray) {
#ifdef Q_OS_MACOS
  for (TrayHost host : {TrayHost::Pixels, TrayHost::QtDBus, TrayHost::Other})
    EXPECT_EQ(primary_click(host), PrimaryClick::Nothing);
#else
  EXPECT_EQ(primary_click(TrayHost::Pixels), PrimaryClick::PopUpMenu);
  EXPECT_EQ(primary_click(TrayHost::QtDBus), PrimaryClick::OpenWindow);
  EXPECT_EQ(primary_click(TrayHost::Other), PrimaryClick::OpenWindow);
#endif
}

void expect_upgrade_item(const Tray& tray, const std::string& text, bool enabled) {
  QAction* action = nullptr;
  for (QAction* each : tray.menu()->actions()) {
    if (each->data().toString() == QStringLiteral("upgrade")) action = each;
  }
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->iconText().toStdString(), text);
  EXPECT_EQ(action->isEnabled(), enabled);
}

TEST(Tray, UpgradingItemStaysThroughReplacedMenusAndComesBackAsTheCoreMadeIt) {
  QImage image(44, 44, QImage::Format_ARGB32);
  image.fill(Qt::black);
  const MenuItem upgrade = item("upgrade", "Upgrade the daemon (v0.4.3 & later)", true);
  const MenuItem quit = item("quit", "Quit", true);
  Tray tray(image, {upgrade, quit});
  expect_upgrade_item(tray, upgrade.text, true);

  tray.set_upgrading(true);
  expect_upgrade_item(tray, UPGRADING_TEXT, false);
  // a status change meanwhile: other items, still showing the upgrade running
  tray.replace(TrayView{{item("summary", "Daemon not running", false), upgrade, quit}, "x"});
  expect_upgrade_item(tray, UPGRADING_TEXT, false);
  tray.replace(TrayView{{quit}, "y"});
  tray.replace(TrayView{{upgrade, quit}, "z"});
  expect_upgrade_item(tray, UPGRADING_TEXT, false);

  tray.set_upgrading(false);
  expect_upgrade_item(tray, upgrade.text, true);
  EXPECT_EQ(tray.menu()->actions().at(1)->iconText(), QStringLiteral("Quit"));
}

// The committed tray image: 44 x 44, black, drawn only through alpha, with the chevron and the
// bar inside their pixel spans.
TEST(TrayImage, CompiledInImageIsABlackTemplateGlyphWithinItsSpans) {
  const QImage image =
      QImage(QStringLiteral(":/halvern/tray.png")).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(44, 44));
  QRect chevron, bar;
  bool partial_alpha = false;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const QRgb px = image.pixel(x, y);
      if (qAlpha(px) == 0) continue;
      EXPECT_EQ(qRed(px) | qGreen(px) | qBlue(px), 0) << x << "," << y;
      partial_alpha = partial_alpha || qAlpha(px) < 255;
      (x <= 22 ? chevron : bar) |= QRect(x, y, 1, 1);
    }
  }
  EXPECT_EQ(chevron, QRect(QPoint(5, 7), QPoint(21, 34)));
  EXPECT_EQ(bar, QRect(QPoint(23, 31), QPoint(39, 34)));
  EXPECT_TRUE(partial_alpha) << "edges should be anti-aliased";
  QList<QSize> sizes = shell::app_icon().availableSizes();
  std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  EXPECT_EQ(sizes, (QList<QSize>{{32, 32}, {128, 128}, {256, 256}}));
}

}  // namespace
}  // namespace halvern::tray
