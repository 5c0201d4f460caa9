#include <gtest/gtest.h>

#include <QAction>
#include <QActionEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTextDocument>
#include <algorithm>
#include <map>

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
  EXPECT_EQ(tray.icon(), nullptr);
  tray.show_icon();
  ASSERT_NE(tray.icon(), nullptr);
  EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Halvern"));
#ifdef Q_OS_MACOS
  EXPECT_TRUE(tray.icon()->icon().isMask());
#endif
  QMenu* const attached = tray.menu();
  EXPECT_EQ(tray.icon()->contextMenu(), attached);
  QPointer<QAction> summary = attached->actions().at(0);
  QPointer<QAction> quit = attached->actions().at(1);

  // Other items: the menu object stays; Quit keeps its action, the summary's goes.
  tray.replace(TrayView{{item("open", "Open", true), separator(), item("quit", "Quit", true)},
                        "studio · linked"});
  EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("studio · linked"));
  EXPECT_EQ(tray.icon()->contextMenu(), attached);
  EXPECT_EQ(tray.menu(), attached);
  ASSERT_EQ(attached->actions().size(), 3);
  EXPECT_EQ(attached->actions().at(2), quit.data());
  EXPECT_FALSE(attached->actions().contains(summary.data()));

  QStringList chosen;
  QObject::connect(&tray, &Tray::chosen, [&](const QString& id) { chosen << id; });
  attached->actions().at(0)->trigger();
  EXPECT_EQ(chosen, QStringList{QStringLiteral("open")});

  // Leaving actions go once the event loop runs, not while a choice is handled.
  QPointer<QAction> open = attached->actions().at(0);
  tray.replace(TrayView{{item("quit", "Quit", true)}, "x"});
  ASSERT_EQ(attached->actions().size(), 1);
  EXPECT_FALSE(open.isNull());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(open.isNull());
  EXPECT_TRUE(summary.isNull());
  ASSERT_EQ(attached->actions().at(0), quit.data());
  quit->trigger();
  EXPECT_EQ(chosen, (QStringList{QStringLiteral("open"), QStringLiteral("quit")}));
}

// The menu's shape as the core makes it, with the parts that come and go.
std::vector<MenuItem> menu_with(const std::vector<std::string>& harnesses, bool upgrade,
                                bool connect) {
  std::vector<MenuItem> items{item("summary", "box · linked", false),
                              item("versions", "app v0.2.0 · daemon v0.4.3", false)};
  if (upgrade) items.push_back(item("upgrade", "Upgrade the daemon", true));
  items.push_back(separator());
  for (const std::string& name : harnesses) items.push_back(item("h:" + name, name, false));
  if (harnesses.empty()) items.push_back(item("none", "No harnesses on this machine", false));
  if (connect) items.push_back(item("connect", "0 of 1 installed harness connected", false));
  items.push_back(separator());
  items.push_back(item("open", "Open Halvern", true));
  items.push_back(item("browser", "Open the account view in your browser", true));
  items.push_back(separator());
  items.push_back(item("quit", "Quit", true));
  return items;
}

// Who an entry is: its id and which occurrence of it, or which separator.
std::vector<std::string> roles_of(const std::vector<MenuItem>& items) {
  std::vector<std::string> roles;
  std::map<std::string, int> seen;
  int separators = 0;
  for (const MenuItem& i : items) {
    roles.push_back(i.kind == MenuItem::Kind::Separator
                        ? "---" + std::to_string(separators++)
                        : i.id + "#" + std::to_string(seen[i.id]++));
  }
  return roles;
}

// Counts, per action, how often it left the menu: Qt's menu export gives an action a new DBusMenu
// id each time it joins the menu again.
class Removals : public QObject {
 public:
  explicit Removals(QMenu& menu) { menu.installEventFilter(this); }
  QHash<QAction*, int> count;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ActionRemoved)
      ++count[static_cast<QActionEvent*>(event)->action()];
    return false;
  }
};

TEST(BuildMenu, EachItemKeepsOneActionForItsLifeAndSeparatorsStaySeparators) {
  struct Step {
    const char* what;
    std::vector<MenuItem> items;
  };
  const std::vector<Step> steps{
      {"four harnesses and the upgrade item", menu_with({"a", "b", "c", "d"}, true, false)},
      {"three harnesses go", menu_with({"a"}, true, false)},
      {"the upgrade item goes, the connect line comes", menu_with({"a"}, false, true)},
      {"the last harness goes", menu_with({}, false, true)},
      {"two harnesses of one name", menu_with({"x", "x"}, true, false)},
      {"one of them goes", menu_with({"x"}, true, false)},
      {"harnesses come around it", menu_with({"a", "x", "b"}, false, true)},
      {"the daemon reorders them", menu_with({"b", "a", "x"}, false, true)},
      {"a harness is renamed", menu_with({"b", "a2", "x"}, false, false)},
  };
  QMenu menu;
  Removals removals(menu);
  std::map<std::string, QPointer<QAction>> before;
  std::map<QAction*, bool> kind;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    removals.count.clear();
    build_menu(menu, step.items);
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(step.items.size()));
    const std::vector<std::string> roles = roles_of(step.items);
    std::map<std::string, QPointer<QAction>> now;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      QAction* action = actions[static_cast<qsizetype>(i)];
      const MenuItem& want = step.items[i];
      SCOPED_TRACE(roles[i]);
      EXPECT_EQ(action->isSeparator(), want.kind == MenuItem::Kind::Separator);
      if (!action->isSeparator()) {
        EXPECT_EQ(action->data().toString().toStdString(), want.id);
        EXPECT_EQ(action->iconText().toStdString(), want.text);
        EXPECT_EQ(action->isEnabled(), want.enabled);
      }
      // The same item: the same action, of the same kind as ever. A new item: a new action.
      const auto old = before.find(roles[i]);
      if (old != before.end()) {
        EXPECT_EQ(action, old->second.data());
      } else {
        for (const auto& [role, was] : before) EXPECT_NE(action, was.data()) << "was " << role;
      }
      const auto known = kind.find(action);
      if (known != kind.end()) {
        EXPECT_EQ(action->isSeparator(), known->second);
      }
      kind[action] = action->isSeparator();
      now[roles[i]] = action;
    }
    // Only the daemon's reordering moves a staying item: the rest keep their DBusMenu ids.
    int moved = 0;
    for (const auto& [role, action] : now) {
      if (before.count(role)) moved += removals.count.value(action.data());
    }
    EXPECT_EQ(moved, std::string(step.what) == "the daemon reorders them" ? 1 : 0);
    // What left is deleted once the event loop runs.
    std::vector<QPointer<QAction>> left;
    for (const auto& [role, action] : before) {
      if (now.count(role)) continue;
      left.push_back(action);
      kind.erase(action.data());  // its address may be a new action's next
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const QPointer<QAction>& action : left) EXPECT_TRUE(action.isNull());
    before = now;
  }
}

// A daemon's names may look like markup. Qt's own tooltip takes such a text as rich text; a
// StatusNotifierItem host shows the title it is sent as plain text, so there it goes unchanged.
TEST(TooltipText, EveryHostShowsTheTextExactly) {
  for (const std::string text :
       {"<b>x</b> & y · linked", "a & b", "plain", "x  <i>y</i>", "&amp;"}) {
    SCOPED_TRACE(text);
    for (TrayHost host : {TrayHost::Pixels, TrayHost::QtDBus, TrayHost::Other}) {
      const QString sent = tooltip_text(text, host);
      if (host != TrayHost::Pixels) {
        EXPECT_EQ(sent.toStdString(), text);
        continue;
      }
      // as QToolTip's label decides, with Qt::AutoText
      QString shown = sent;
      if (Qt::mightBeRichText(sent)) {
        QTextDocument document;
        document.setHtml(sent);
        shown = document.toPlainText();
      }
      EXPECT_EQ(shown.toStdString(), text);
    }
  }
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

// The text a widget menu shows for an action: each mnemonic mark dropped, "&&" shown as "&".
// QAction::iconText() gives the same up to Qt 6.10; from 6.11 it also drops a trailing "…",
// which the upgrading text ends in and the menu shows.
std::string shown_text(const QAction& action) {
  const QString text = action.text();
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown.toStdString();
}

void expect_upgrade_item(const Tray& tray, const std::string& text, bool enabled) {
  QAction* action = nullptr;
  for (QAction* each : tray.menu()->actions()) {
    if (each->data().toString() == QStringLiteral("upgrade")) action = each;
  }
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(shown_text(*action), text);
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
