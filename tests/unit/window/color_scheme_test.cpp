/*
 * Checks the two ways a light or dark scheme is worked out: portal_scheme from a D-Bus setting
 * value, and palette_scheme from a Qt palette. The inputs are built in place, so no bus is
 * contacted here.
 */
#include "window/color_scheme.h"

#include <gtest/gtest.h>

#include <QDBusVariant>
#include <QPalette>
#include <QString>

namespace halvern::window {
namespace {

// Adds one variant layer per call and keeps the number's type: 1u stays an unsigned int, a plain 1
// an int.
QVariant wrapped(const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); }

TEST(PortalScheme, ReadsTheAppearanceValueAsReadOneAndReadGiveIt) {
  const struct {
    const char* what;
    QVariant value;
    std::optional<Scheme> scheme;
  } cases[] = {
      {"ReadOne: 1 prefers dark", wrapped(1u), Scheme::Dark},
      {"ReadOne: 2 prefers light", wrapped(2u), Scheme::Light},
      {"ReadOne: 0 has no preference", wrapped(0u), std::nullopt},
      {"a number the setting does not define", wrapped(3u), std::nullopt},
      {"Read: one more variant around it", wrapped(wrapped(1u)), Scheme::Dark},
      {"the value alone, as a signal's argument may arrive", QVariant(2u), Scheme::Light},
      {"a signed number is not the setting's type", wrapped(1), std::nullopt},
      {"nor a string", wrapped(QStringLiteral("1")), std::nullopt},
      {"nothing", QVariant(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_scheme(c.value), c.scheme) << c.what;
}

TEST(PortalScheme, APaletteIsDarkWhenItsTextIsLighterThanItsWindow) {
  // Given one colour, QPalette derives the other roles from it, so this dark grey gets white text.
  EXPECT_EQ(palette_scheme(QPalette(QColor(0x20, 0x23, 0x26))), Scheme::Dark);
  EXPECT_EQ(palette_scheme(QPalette(QColor(0xef, 0xf0, 0xf1))), Scheme::Light);
}

}  // namespace
}  // namespace halvern::window
