#include "tray/tray_icon.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tray/tray.h"

namespace halvern::tray {
namespace {

const QString SVG_PATH =
    QStringLiteral(":/halvern/icons/hicolor/scalable/apps/halvern-tray-symbolic.svg");

QByteArray symbolic_svg() {
  QFile file(SVG_PATH);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "the symbolic icon is in the resources";
  return file.readAll();
}

QImage render(QByteArray svg, int size) {
  QBuffer buffer(&svg);
  QImageReader reader(&buffer, "svg");
  reader.setScaledSize(QSize(size, size));
  QImage image = reader.read();
  EXPECT_FALSE(image.isNull()) << "Qt's SVG plugin: " << reader.errorString().toStdString();
  return image.convertToFormat(QImage::Format_ARGB32);
}

/// The bounding boxes of the chevron (left of column 23) and of the bar (from there on).
std::pair<QRect, QRect> spans(const QImage& image) {
  QRect chevron, bar;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      (x <= 22 ? chevron : bar) |= QRect(x, y, 1, 1);
    }
  }
  return {chevron, bar};
}

// Drawn at the tray image's size, the SVG covers the same pixels as the tray image: the same
// spans, and nowhere more than anti-aliasing apart.
TEST(SymbolicIcon, HasTheTrayImagesShape) {
  const QImage tray =
      QImage(QStringLiteral(":/halvern/tray.png")).convertToFormat(QImage::Format_ARGB32);
  const QImage drawn = render(symbolic_svg(), 44);
  ASSERT_EQ(drawn.size(), tray.size());
  EXPECT_EQ(spans(drawn), spans(tray));
  EXPECT_EQ(spans(drawn).first, QRect(QPoint(5, 7), QPoint(21, 34)));
  EXPECT_EQ(spans(drawn).second, QRect(QPoint(23, 31), QPoint(39, 34)));
  int worst = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      worst = std::max(worst, std::abs(qAlpha(drawn.pixel(x, y)) - qAlpha(tray.pixel(x, y))));
    }
  }
  EXPECT_LE(worst, 48) << "largest alpha difference from the tray image";
}

// Plasma replaces the "current-color-scheme" style; GNOME sets the fill of every shape. Both
// need every shape to take its colour from the ColorScheme-Text class through currentColor.
TEST(SymbolicIcon, CarriesTheRecolouringMarkersAndFollowsTheStyleColour) {
  const QByteArray svg = symbolic_svg();
  QXmlStreamReader xml(svg);
  int shapes = 0;
  bool style = false;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    const auto name = xml.name();
    if (name == QLatin1String("style")) {
      EXPECT_EQ(xml.attributes().value(QLatin1String("id")), QLatin1String("current-color-scheme"));
      const QString css = xml.readElementText();
      style = css.contains(
          QRegularExpression(R"(\.ColorScheme-Text\s*\{\s*color:\s*#[0-9a-f]{6};?\s*\})"));
    } else if (name != QLatin1String("svg")) {
      ++shapes;
      SCOPED_TRACE(name.toString().toStdString());
      EXPECT_EQ(xml.attributes().value(QLatin1String("class")), QLatin1String("ColorScheme-Text"));
      EXPECT_EQ(xml.attributes().value(QLatin1String("fill")), QLatin1String("currentColor"));
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_TRUE(style) << "a style element setting .ColorScheme-Text's color";
  EXPECT_EQ(shapes, 2) << "the chevron and the bar";

  // What a host does: put its panel's colour in the style. Every painted pixel takes it.
  QByteArray recoloured = svg;
  recoloured.replace(QRegularExpression(R"(color:\s*#[0-9a-f]{6})")
                         .match(QString::fromUtf8(svg))
                         .captured(0)
                         .toUtf8(),
                     "color: #12ab34");
  const QImage drawn = render(recoloured, 88);
  int painted = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QRgb px = drawn.pixel(x, y);
      if (qAlpha(px) < 255) continue;
      ++painted;
      ASSERT_EQ(px & 0xffffff, 0x12ab34u) << x << "," << y;
    }
  }
  EXPECT_GT(painted, 200);
}

// Without an installed copy, the theme lookup finds the program's own resource copy, so the
// icon carries the name a StatusNotifierItem exports.
TEST(SymbolicIcon, ThemeLookupFindsTheResourceCopy) {
  QImage pixels(44, 44, QImage::Format_ARGB32);
  pixels.fill(Qt::red);
  const QIcon icon = symbolic_icon(QIcon(QPixmap::fromImage(pixels)));
  EXPECT_EQ(icon.name(), QString::fromLatin1(SYMBOLIC_ICON_NAME));
  const QImage drawn = icon.pixmap(44, 44).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0) << "the symbolic icon, not the red fallback";
  EXPECT_GT(qAlpha(drawn.pixel(32, 33)), 200) << "inside the bar";
  EXPECT_EQ(QIcon::themeSearchPaths().count(QString::fromLatin1(RESOURCE_ICON_PATH)), 1);
  symbolic_icon(QIcon());
  EXPECT_EQ(QIcon::themeSearchPaths().count(QString::fromLatin1(RESOURCE_ICON_PATH)), 1);
}

TEST(TrayColours, ForegroundIsTheFirstTripleOfTheTrayProperty) {
  struct Case {
    std::vector<std::uint32_t> cardinals;
    std::optional<QColor> want;
  };
  const std::vector<Case> cases = {
      {{0xffff, 0x8080, 0x0000, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0},
       QColor(255, 128, 0)},
      {{0xeeee, 0xeeee, 0xecec}, QColor(0xee, 0xee, 0xec)},
      {{}, std::nullopt},
      {{0xffff, 0xffff}, std::nullopt},
      {{0x10000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardinals.size());
    const auto got = tray_foreground(c.cardinals);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->rgb(), c.want->rgb());
    }
  }
}

TEST(TrayColours, TintedKeepsTheMaskAndTakesTheColour) {
  QImage mask(4, 1, QImage::Format_ARGB32);
  mask.setPixel(0, 0, qRgba(0, 0, 0, 0));
  mask.setPixel(1, 0, qRgba(0, 0, 0, 255));
  mask.setPixel(2, 0, qRgba(0, 0, 0, 128));
  mask.setPixel(3, 0, qRgba(0, 0, 0, 255));
  const QImage out = tinted(mask, QColor(0xee, 0xee, 0xec)).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(out.pixel(0, 0)), 0);
  EXPECT_EQ(out.pixel(1, 0), qRgba(0xee, 0xee, 0xec, 255));
  EXPECT_NEAR(qAlpha(out.pixel(2, 0)), 128, 1);
  EXPECT_NEAR(qRed(out.pixel(2, 0)), 0xee, 2);
  EXPECT_EQ(out.pixel(3, 0), qRgba(0xee, 0xee, 0xec, 255));
}

// A tray that does not say its colours may be light or dark whatever the palette says (tint2's
// default panel is near black beside a light desktop theme): the glyph must show on both.
TEST(TrayColours, HaloedShowsOnLightAndDarkPanelsAlike) {
  QImage mask(44, 44, QImage::Format_ARGB32);
  mask.fill(Qt::transparent);
  for (int y = 10; y < 34; ++y) {
    for (int x = 10; x < 34; ++x) mask.setPixel(x, y, qRgba(0, 0, 0, 255));
  }
  for (const QColor text : {QColor(0x10, 0x10, 0x10), QColor(0xf0, 0xf0, 0xf0)}) {
    SCOPED_TRACE(text.name().toStdString());
    const QImage icon = haloed(mask, text);
    // The glyph keeps its colour; away from it, nothing is drawn.
    EXPECT_EQ(icon.convertToFormat(QImage::Format_ARGB32).pixel(22, 22), text.rgb());
    EXPECT_EQ(qAlpha(icon.pixel(2, 2)), 0);
    for (const QColor panel : {QColor(0x30, 0x30, 0x30), QColor(0xf6, 0xf5, 0xf4)}) {
      SCOPED_TRACE(panel.name().toStdString());
      QImage shown(icon.size(), QImage::Format_ARGB32);
      shown.fill(panel);
      QPainter(&shown).drawImage(0, 0, icon);
      int contrast = 0;
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          contrast = std::max(contrast, std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())));
        }
      }
      EXPECT_GE(contrast, 128);
    }
  }
}

/// What a DBusMenu panel shows for a label: "_" marks the access key and is not shown, "__" is
/// one "_".
QString panel_shows(const QString& label) {
  QString out;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] != QLatin1Char('_')) {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == QLatin1Char('_')) {
      out += QLatin1Char('_');
      ++i;
    }
  }
  return out;
}

/// Qt 6.4's DBusMenu export of an action text: its first "&" (unless last) becomes "_".
QString qt_dbusmenu_label(QString text) {
  const qsizetype amp = text.indexOf(QLatin1Char('&'));
  if (amp >= 0 && amp != text.size() - 1) text[amp] = QLatin1Char('_');
  return text;
}

MenuItem line(std::string text) {
  return MenuItem{MenuItem::Kind::Item, "h:" + text, std::move(text), false};
}

const std::vector<std::string> TRICKY = {"my_agent__v2", "r&d", "a&&b",     "_lead",
                                         "tail_",        "&",   "x_&_y&&z", "plain"};

// The labels Qt's DBusMenu export makes of the action texts show each name exactly on a panel.
// (The end-to-end tests read the real export; this pins down the rule.)
TEST(MenuText, DBusMenuLabelsShowTheTextExactly) {
  for (const auto& text : TRICKY) {
    SCOPED_TRACE(text);
    EXPECT_EQ(panel_shows(qt_dbusmenu_label(menu_text(text, MenuLabels::DBusMenu))),
              QString::fromStdString(text));
  }
}

// Off X11 and without a platform tray (the offscreen platform here), Qt hands the icon's pixels
// to a tray of its own drawing, as with XEmbed: one widget menu for both clicks with the texts
// exactly, and the glyph in the palette's window-text colour rather than the image's black.
TEST(Tray, WithOnlyPixelsUsesOneWidgetMenuAndTheWindowTextColour) {
  std::vector<MenuItem> items;
  for (const auto& t : TRICKY) items.push_back(line(t));
  const QPalette before = QGuiApplication::palette();
  QPalette palette = before;
  palette.setColor(QPalette::WindowText, QColor(0x12, 0xab, 0x34));
  QGuiApplication::setPalette(palette);
  QImage image(44, 44, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 10; y < 20; ++y) {
    for (int x = 10; x < 20; ++x) image.setPixel(x, y, qRgba(0, 0, 0, 255));
  }
  Tray tray(image, items);
  tray.show_icon();
  QGuiApplication::setPalette(before);

  ASSERT_EQ(tray.host(), TrayHost::Pixels);
  const auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), qsizetype(TRICKY.size()));
  for (size_t i = 0; i < TRICKY.size(); ++i) {
    EXPECT_EQ(actions[qsizetype(i)]->iconText(), QString::fromStdString(TRICKY[i]));
  }
  const QImage shown =
      tray.icon()->icon().pixmap(44, 44).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(shown.pixel(15, 15), qRgba(0x12, 0xab, 0x34, 255));
  EXPECT_EQ(qAlpha(shown.pixel(5, 5)), 0);
}

}  // namespace
}  // namespace halvern::tray
