// Draws the tray template image, its symbolic SVG and the bundle icons into an output directory
// (icons/ in the repository). Run by hand when the artwork changes; the build only uses the
// committed files. With a second directory (docs/), it also renders the symbolic icon the way a
// panel that recolours it shows it, on a dark and on a light panel.
//
//   draw_icons <output dir> [<pictures dir>]

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

QImage blank(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// The tray glyph on a 44 x 44 canvas: a chevron over columns 5-21 and rows 7-34, and a bar with
// rounded ends over columns 23-39 and rows 31-34. Edges sit on pixel boundaries so anti-aliasing
// never spills outside those spans. The PNG and the SVG are both drawn from these numbers.
//
// Arms run from (5,7) and (5,35) to the point (22,21); moving the inner edge 7.76 px down the
// left side and 9.43 px in from the point keeps the arms 6 px thick measured square to them.
constexpr std::array<QPointF, 6> CHEVRON = {QPointF(5, 7),          QPointF(22, 21),
                                            QPointF(5, 35),         QPointF(5, 35 - 7.76),
                                            QPointF(22 - 9.43, 21), QPointF(5, 7 + 7.76)};
constexpr QRectF BAR(23, 31, 17, 4);
constexpr qreal BAR_RADIUS = 2;
constexpr int TRAY_SIZE = 44;

QImage tray_image() {
  QImage image = blank(TRAY_SIZE);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  QPainterPath chevron;
  chevron.moveTo(CHEVRON[0]);
  for (size_t i = 1; i < CHEVRON.size(); ++i) chevron.lineTo(CHEVRON[i]);
  chevron.closeSubpath();
  p.drawPath(chevron);
  p.drawRoundedRect(BAR, BAR_RADIUS, BAR_RADIUS);
  return image;
}

/// The same glyph as a freedesktop symbolic icon. GNOME recolours it for its "-symbolic" name
/// (its own stylesheet sets the fill of every path and rect); Plasma replaces the style element
/// "current-color-scheme", and each shape takes its colour from the ColorScheme-Text class through
/// currentColor. The grey stands for hosts that show it unchanged: it reads on dark and light.
QByteArray tray_symbolic_svg(const QColor& text_colour = QColor(0x80, 0x80, 0x80)) {
  const auto num = [](qreal v) { return QString::number(v, 'g', 6); };
  QString points;
  for (size_t i = 0; i < CHEVRON.size(); ++i) {
    points += (i == 0 ? QStringLiteral("M") : QStringLiteral(" L")) + num(CHEVRON[i].x()) +
              QLatin1Char(' ') + num(CHEVRON[i].y());
  }
  const QString svg =
      QStringLiteral(
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
          "viewBox=\"0 0 %1 %1\">\n"
          "  <style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text { color: %2; "
          "}</style>\n"
          "  <path class=\"ColorScheme-Text\" fill=\"currentColor\" d=\"%3 Z\"/>\n"
          "  <rect class=\"ColorScheme-Text\" fill=\"currentColor\" x=\"%4\" y=\"%5\" "
          "width=\"%6\" height=\"%7\" rx=\"%8\" ry=\"%8\"/>\n"
          "</svg>\n")
          .arg(TRAY_SIZE)
          .arg(text_colour.name())
          .arg(points)
          .arg(num(BAR.x()), num(BAR.y()), num(BAR.width()), num(BAR.height()), num(BAR_RADIUS));
  return svg.toUtf8();
}

/// The symbolic icon as a host that recolours it shows it: its text colour set to the panel's
/// foreground, rendered at `size` px.
QImage recoloured(const QColor& foreground, int size) {
  QByteArray svg = tray_symbolic_svg(foreground);
  QBuffer buffer(&svg);
  QImageReader reader(&buffer, "svg");
  reader.setScaledSize(QSize(size, size));
  QImage image = reader.read();
  if (image.isNull()) {
    std::fprintf(stderr, "draw_icons: cannot render the SVG (%s); is Qt's SVG plugin there?\n",
                 qPrintable(reader.errorString()));
  }
  return image;
}

/// A strip of panel in `background` with the icon recoloured to `foreground` at the panel sizes
/// hosts use (16, 22 and 24 px), and once large to show its edges.
QImage panel_picture(const QColor& background, const QColor& foreground) {
  QImage picture(320, 120, QImage::Format_ARGB32);
  picture.fill(background);
  QPainter p(&picture);
  int x = 16;
  for (int size : {16, 22, 24}) {
    p.drawImage(QPointF(x, (120 - size) / 2.0), recoloured(foreground, size));
    x += size + 24;
  }
  p.drawImage(QPointF(x + 16, 12), recoloured(foreground, 96));
  return picture;
}

/// A bundle icon: a near-black rounded square with a light prompt glyph left of centre.
QImage bundle_image(int size) {
  QImage image = blank(size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const qreal s = size;

  p.setBrush(QColor(24, 24, 24));
  const qreal inset = s * 0.0625;
  p.drawRoundedRect(QRectF(inset, inset, s - 2 * inset, s - 2 * inset), s * 0.2, s * 0.2);

  const QColor light(236, 236, 236);
  QPen stroke(light, s * 0.085, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath chevron;
  chevron.moveTo(s * 0.27, s * 0.32);
  chevron.lineTo(s * 0.45, s * 0.50);
  chevron.lineTo(s * 0.27, s * 0.68);
  p.drawPath(chevron);
  p.drawLine(QPointF(s * 0.52, s * 0.68), QPointF(s * 0.70, s * 0.68));
  return image;
}

QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void put_be32(QByteArray& out, quint32 v) {
  char b[4];
  qToBigEndian(v, b);
  out.append(b, 4);
}

void put_le16(QByteArray& out, quint16 v) {
  char b[2];
  qToLittleEndian(v, b);
  out.append(b, 2);
}

void put_le32(QByteArray& out, quint32 v) {
  char b[4];
  qToLittleEndian(v, b);
  out.append(b, 4);
}

/// An .icns container whose entries are PNG payloads, keyed by the macOS icon type codes.
QByteArray icns(const std::vector<std::pair<QByteArray, QByteArray>>& entries) {
  QByteArray body;
  for (const auto& [type, png] : entries) {
    body.append(type);
    put_be32(body, quint32(8 + png.size()));
    body.append(png);
  }
  QByteArray out("icns");
  put_be32(out, quint32(8 + body.size()));
  return out + body;
}

/// An .ico container with PNG payloads (allowed since Windows Vista), one per size.
QByteArray ico(const std::vector<std::pair<int, QByteArray>>& entries) {
  QByteArray out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // icon, not cursor
  put_le16(out, quint16(entries.size()));
  quint32 offset = quint32(6 + 16 * entries.size());
  for (const auto& [size, png] : entries) {
    const char dim = char(size >= 256 ? 0 : size);  // 0 stands for 256
    out.append(dim);
    out.append(dim);
    out.append(char(0));  // no palette
    out.append(char(0));  // reserved
    put_le16(out, 1);     // colour planes
    put_le16(out, 32);    // bits per pixel
    put_le32(out, quint32(png.size()));
    put_le32(out, offset);
    offset += quint32(png.size());
  }
  for (const auto& entry : entries) out.append(entry.second);
  return out;
}

bool write(const QDir& dir, const QString& name, const QByteArray& bytes) {
  QFile file(dir.filePath(name));
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "draw_icons: cannot write %s\n", qPrintable(file.fileName()));
    return false;
  }
  std::printf("%s (%lld bytes)\n", qPrintable(file.fileName()),
              static_cast<long long>(bytes.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: draw_icons <output dir> [<pictures dir>]\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.exists() && !QDir().mkpath(dir.path())) {
    std::fprintf(stderr, "draw_icons: cannot create %s\n", argv[1]);
    return 1;
  }

  const QByteArray png16 = png_bytes(bundle_image(16));
  const QByteArray png32 = png_bytes(bundle_image(32));
  const QByteArray png48 = png_bytes(bundle_image(48));
  const QByteArray png64 = png_bytes(bundle_image(64));
  const QByteArray png128 = png_bytes(bundle_image(128));
  const QByteArray png256 = png_bytes(bundle_image(256));
  const QByteArray png512 = png_bytes(bundle_image(512));

  bool ok = write(dir, "tray.png", png_bytes(tray_image()));
  ok = write(dir, "halvern-tray-symbolic.svg", tray_symbolic_svg()) && ok;
  ok = write(dir, "32x32.png", png32) && ok;
  ok = write(dir, "128x128.png", png128) && ok;
  ok = write(dir, "128x128@2x.png", png256) && ok;
  // icp4/icp5: 16 and 32 px; ic11/ic12/ic13/ic14: the @2x forms of 16, 32, 128 and 256;
  // ic07/ic08: 128 and 256 px.
  ok = write(dir, "icon.icns",
             icns({{"icp4", png16},
                   {"icp5", png32},
                   {"ic11", png32},
                   {"ic12", png64},
                   {"ic07", png128},
                   {"ic13", png256},
                   {"ic08", png256},
                   {"ic14", png512}})) &&
       ok;
  ok = write(dir, "icon.ico", ico({{16, png16}, {32, png32}, {48, png48}, {256, png256}})) && ok;

  if (argc == 3) {
    const QDir pictures(QString::fromLocal8Bit(argv[2]));
    // GNOME's top bar (black, light text) and Breeze's light panel (its window and text colours).
    ok = write(pictures, "tray-dark.png",
               png_bytes(panel_picture(QColor(0, 0, 0), QColor(0xee, 0xee, 0xec)))) &&
         ok;
    ok = write(pictures, "tray-light.png",
               png_bytes(panel_picture(QColor(0xef, 0xf0, 0xf1), QColor(0x23, 0x26, 0x29)))) &&
         ok;
  }
  return ok ? 0 : 1;
}
