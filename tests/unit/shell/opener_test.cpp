#include "shell/opener.h"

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
  void open(const QUrl& url) { opened.append(url); }
};

TEST(OpenExternal, HandsEveryAddressOnUnchangedAndReportsWhatCannotBeOpened) {
  Catcher catcher;
  const char* schemes[] = {"http", "https", "mailto", "file"};
  for (const char* scheme : schemes) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
  }

  const std::string opened[] = {"https://relay.halvern.dev/signin?code=AB CD",
                                "mailto:help@halvern.dev", "file:///tmp/report.txt"};
  for (const std::string& url : opened) EXPECT_EQ(open_external(url), std::nullopt) << url;
  ASSERT_EQ(catcher.opened.size(), 3);
  EXPECT_EQ(catcher.opened[0].toString(),
            QStringLiteral("https://relay.halvern.dev/signin?code=AB CD"));
  EXPECT_EQ(catcher.opened[2].toString(), QStringLiteral("file:///tmp/report.txt"));

  // An empty text is no address at all: the opener refuses it and says which text it was given.
  const auto error = open_external("");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "could not open ");
  EXPECT_EQ(catcher.opened.size(), 3);

  for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

}  // namespace
}  // namespace halvern::shell

#include "opener_test.moc"
