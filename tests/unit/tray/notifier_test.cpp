#include "tray/notifier.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::tray {
namespace {

const std::string LONG_LINE(130, 'x');
// 119 characters, the last outside the BMP (two halves in a QString), then more.
const std::string PAIR_AT_CUT = std::string(118, 'y') + "\xF0\x9F\x9A\x80" + "tail";
// The 119th character carries a combining accent: the menu's cut keeps the two together or
// neither.
const std::string ACCENT_AT_CUT = std::string(118, 'a') + "e\xCC\x81" + "tail";

TEST(NoticeBody, ShowsTheFirstLinesTrimmedAndCut) {
  struct Case {
    std::string text;
    QString body;
  } cases[] = {
      {"", ""},
      {"upgraded to v0.4.4", "upgraded to v0.4.4"},
      {"\n  downloading\r\n\r\n\tupgraded to v0.4.4  \n\n", "downloading\nupgraded to v0.4.4"},
      {"1\n2\n3\n4", "1\n2\n3\n4"},
      {"1\n2\n\n3\n4\n5\n6", "1\n2\n3\n4\n\u2026"},
      {LONG_LINE, QString(119, QLatin1Char('x')) + QChar(0x2026)},
      {std::string(120, 'x'), QString(120, QLatin1Char('x'))},
      {PAIR_AT_CUT,
       QString(118, QLatin1Char('y')) + QString::fromUtf8("\xF0\x9F\x9A\x80") + QChar(0x2026)},
      {ACCENT_AT_CUT, QString(118, QLatin1Char('a')) + QChar(0x2026)},
      {"<b>bold</b> & co", "<b>bold</b> & co"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notice_body(c.text), c.body);
  }
}

// The daemon's command line writes what it likes: within a line, other line breaks and control
// characters become spaces (a NUL would end the body on D-Bus), and bidi controls are closed
// before the text that follows, the "…" of a cut included.
TEST(NoticeBody, LinesFromTheCommandLineStayLinesOfTheirOwn) {
  const QString FSI(QChar(0x2068)), PDI(QChar(0x2069)), RLO(QChar(0x202E)), PDF(QChar(0x202C));
  struct Case {
    std::string text;
    QString body;
  } cases[] = {
      {std::string("half\0way\rthere\n", 15), "half way there"},
      {"one\xE2\x80\xA8two\xC2\x85three\vfour", "one two three four"},
      {"\xE2\x80\xAEreversed\nnext", FSI + RLO + "reversed" + PDF + PDI + "\nnext"},
      {"\xE2\x80\xAE" + LONG_LINE,
       FSI + RLO + QString(118, QLatin1Char('x')) + QChar(0x2026) + PDF + PDI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notice_body(c.text), c.body);
  }
}

TEST(UpgradeNotice, TitleSaysHowItWentAndTheBodyCarriesTheText) {
  EXPECT_EQ(upgrade_notice(true, "upgraded to v0.4.4\n"),
            (Notice{"Daemon upgraded", "upgraded to v0.4.4", false}));
  EXPECT_EQ(upgrade_notice(false, "network down\nretry later\n1\n2\n3"),
            (Notice{"Daemon upgrade failed", "network down\nretry later\n1\n2\n\u2026", true}));
}

TEST(MarkupEscaped, LeavesNoMarkupAndNoEntity) {
  EXPECT_EQ(markup_escaped(QStringLiteral("<b>x</b> &amp; <a href=\"u\">y</a>")),
            QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp;amp; &lt;a href=\"u\"&gt;y&lt;/a&gt;"));
  EXPECT_EQ(markup_escaped(QStringLiteral("plain \u2026")), QStringLiteral("plain \u2026"));
}

}  // namespace
}  // namespace halvern::tray
