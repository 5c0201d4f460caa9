/*
 * Checks which addresses open_external passes to the desktop and which it refuses, without
 * starting a real program. Handlers registered with QDesktopServices route the schemes used here
 * to a Catcher, whose list then shows what got through.
 */
#include "opener.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

namespace halvern::shell {
namespace {

/// Stands in for the browser: records what the desktop services would have opened.
class Catcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  // Qt finds this slot by the name given to setUrlHandler, so the two must match.
  void open(const QUrl& url) { opened.append(url); }
};

TEST(OpenExternal, HandsWebAndMailAddressesOnAndRefusesOtherSchemes) {
  Catcher catcher;
  // Refused schemes get a handler too: one wrongly let through is recorded, not launched.
  for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "smb"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
  }

  EXPECT_EQ(open_external("https://relay.halvern.dev/signin?code=AB CD"), std::nullopt);
  EXPECT_EQ(open_external("mailto:help@halvern.dev"), std::nullopt);
  ASSERT_EQ(catcher.opened.size(), 2);
  EXPECT_EQ(catcher.opened[0].toString(),
            QStringLiteral("https://relay.halvern.dev/signin?code=AB CD"));

  for (const std::string refused :
       {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "", "relay.halvern.dev"}) {
    const auto error = open_external(refused);
    ASSERT_TRUE(error.has_value()) << refused;
    EXPECT_NE(error->find(refused), std::string::npos) << *error;
  }
  EXPECT_EQ(catcher.opened.size(), 2);

  // Handlers hold for the whole process, so they are taken back for later tests.
  for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "smb"}) {
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
}

}  // namespace
}  // namespace halvern::shell

#include "opener_test.moc"
