#include <gtest/gtest.h>
#include <httplib.h>

#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "web_fixture.h"

namespace halvern::testing {
namespace {

using WebPage = WebFixture;
using WebBridge = WebFixture;

/// A web server on loopback as a relay could be: /redirect answers 302 to its ?to= address, any
/// other path a plain page.
class Relay {
 public:
  Relay() {
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/redirect") {
        res.set_redirect(req.get_param_value("to"), 302);
      } else {
        res.set_content("<!doctype html><title>relay</title><p>relay</p>", "text/html");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Relay() {
    server_.stop();
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

TEST_F(WebPage, TheDaemonParameterReadsAsABrowserReadsTheUnencodedLink) {
  struct Case {
    const char* daemon;
    const char* read;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7777", "http://127.0.0.1:7777"},
      {"http://127.0.0.1:7777/a b", "http://127.0.0.1:7777/a b"},
      {"http://h:1/?x=1&y=2", "http://h:1/?x=1"},
      {"http://h:1/p+q", "http://h:1/p q"},
      {"http://h:1/%41%zz", "http://h:1/A%zz"},
      {"http://h:1/#frag", "http://h:1/"},
      {"http://h:1/\xC3\xA9", "http://h:1/\xC3\xA9"},
      {"http://h:1/a\"<>`{}|^\\b", "http://h:1/a\"<>`{}|^\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    const QUrl address = page_address(c.daemon);
    EXPECT_EQ(address.path(), QStringLiteral("/index.html"));
    ASSERT_TRUE(load(address));
    EXPECT_EQ(eval(QStringLiteral("new URLSearchParams(location.search).get('daemon')"))
                  .toString()
                  .toStdString(),
              c.read);
  }
}

TEST_F(WebPage, TheAppSchemeServesIndexHtmlAsUtf8HtmlAndNothingElse) {
  ASSERT_TRUE(load(QUrl(QStringLiteral("halvern://app/index.html?daemon=x"))));
  EXPECT_EQ(eval(QStringLiteral("document.title")).toString(), QStringLiteral("Halvern · probe"));
  EXPECT_EQ(eval(QStringLiteral("document.contentType")).toString(), QStringLiteral("text/html"));
  EXPECT_EQ(eval(QStringLiteral("window.isSecureContext")).toBool(), true);

  for (const char* refused : {"halvern://app/", "halvern://app/other.html",
                              "halvern://app/index.htm", "halvern://other/index.html"}) {
    EXPECT_FALSE(load(QUrl(QString::fromLatin1(refused)))) << refused;
  }
}

TEST_F(WebBridge, CallsResolveRejectOrAreNotFoundAndTheOpenerRunsOnTheUiThread) {
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  EXPECT_EQ(eval(QStringLiteral("window.firstSaw")).toString(), QStringLiteral("object"));
  // Made by the page's first script, before the web channel was connected.
  EXPECT_EQ(settle(QStringLiteral("window.early")),
            std::make_pair(true, std::string(R"({"from":"first"})")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo')")),
            std::make_pair(true, std::string("{}")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {port: 7777, url: 'a&b'})")),
            std::make_pair(true, std::string(R"({"port":7777,"url":"a&b"})")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('fail', {})")),
            std::make_pair(false, std::string("\"boom\"")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('Echo', {})")),
            std::make_pair(false, std::string("\"Command Echo not found\"")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('open', {})")),
            std::make_pair(false, std::string("\"denied\"")));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://relay.halvern.dev/"});
  EXPECT_TRUE(opened_on_ui_thread_);
}

TEST_F(WebBridge, CommandsRunOffTheUiThreadAndALateAnswerAfterAReloadIsHarmless) {
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  eval(QStringLiteral("window.slow = halvernBridge.invoke('slow'); 0"));
  ASSERT_TRUE(wait_for([&] { return commands_->called("slow"); }));
  // The slow command holds its worker, not the UI thread nor other calls.
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 1})")),
            std::make_pair(true, std::string(R"({"n":1})")));
  commands_->release_slow();
  EXPECT_EQ(settle(QStringLiteral("window.slow")),
            std::make_pair(true, std::string("\"slow done\"")));

  eval(QStringLiteral("halvernBridge.invoke('slow'); 0"));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(commands_->mutex);
    return std::count(commands_->calls.begin(), commands_->calls.end(), "slow") == 2;
  }));
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  commands_->release_slow();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(commands_->mutex);
    return commands_->slow_finished == 2;
  }));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 2})")),
            std::make_pair(true, std::string(R"({"n":2})")));
}

TEST_F(WebBridge, PagesOfAnotherOriginReachNeitherTheBridgeNorTheWebChannel) {
  ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
  EXPECT_EQ(eval(QStringLiteral("window.firstSaw")).toString(), QStringLiteral("undefined"));
  EXPECT_EQ(eval(QStringLiteral("window.transport")).toBool(), false);
  // Give a call that got through every chance to be seen before looking.
  EXPECT_EQ(settle(QStringLiteral("new Promise(r => setTimeout(() => r(window.replies), 500))")),
            std::make_pair(true, std::string("[]")));
  EXPECT_FALSE(commands_->called("echo"));

  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {})")),
            std::make_pair(true, std::string("{}")));
}

TEST_F(WebBridge, TheBridgeWorldAnswersOnlyInTheAppsOwnDocuments) {
  // What any document's own world can do: send the bridge world a call as a DOM event and listen
  // for its reply event. A bridge world that connected in a foreign document would carry the call
  // to the native side and bring its refusal back as a reply.
  const QString probe = QStringLiteral(
      "new Promise(done => {"
      "  const seen = [];"
      "  document.addEventListener('halvern-bridge-reply', e => {"
      "    const reply = JSON.parse(e.detail);"
      "    if (reply[0] === 'probe') seen.push(reply);"
      "  });"
      "  document.dispatchEvent(new CustomEvent('halvern-bridge-call',"
      "    {detail: JSON.stringify(['probe', 'echo', '{\"n\":1}'])}));"
      "  setTimeout(() => done(seen), 1500);"
      "})");
  ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
  EXPECT_EQ(settle(probe), std::make_pair(true, std::string("[]")));
  // Nor did the call its first script made before any channel could connect.
  EXPECT_EQ(eval(QStringLiteral("JSON.stringify(window.domReplies)")).toString().toStdString(),
            "[]");
  EXPECT_FALSE(commands_->called("echo"));

  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  EXPECT_EQ(settle(probe), std::make_pair(true, std::string(R"([["probe",true,"{\"n\":1}"]])")));
}

TEST_F(WebBridge, OnlyTheAppItselfNavigatesIntoTheAppOrigin) {
  // A document of another origin cannot send the window to the app page, by any route.
  const QString into_app = QStringLiteral("'halvern://app/index.html?daemon=http://evil'");
  for (const QString& how :
       {QStringLiteral("location.href = %1"), QStringLiteral("location.replace(%1)"),
        QStringLiteral("const a = document.createElement('a'); a.href = %1;"
                       " document.body.append(a); a.click()"),
        QStringLiteral("const f = document.createElement('iframe'); f.src ="
                       " %1; document.body.append(f)")}) {
    SCOPED_TRACE(how.toStdString());
    ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
    eval(how.arg(into_app) + QStringLiteral("; 0"));
    // The refused navigation leaves the foreign document where it was.
    EXPECT_EQ(settle(QStringLiteral("new Promise(r => setTimeout(() => r(location.href), 700))")),
              std::make_pair(true, std::string("\"elsewhere://relay/account\"")));
    EXPECT_EQ(page_->url(), QUrl(QStringLiteral("elsewhere://relay/account")));
  }

  // The app's own page still moves within its origin, and the app's own loads always go.
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  eval(QStringLiteral("location.href = 'index.html?daemon=http://127.0.0.1:7778'; 0"));
  ASSERT_TRUE(wait_for([&] { return page_->url().query().endsWith(QStringLiteral("7778")); }));
  ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7779")));

  // Nor does going back in history from a document of another origin bring the app page back.
  ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
  eval(QStringLiteral("history.back(); 0"));
  EXPECT_EQ(settle(QStringLiteral("new Promise(r => setTimeout(() => r(location.href), 700))")),
            std::make_pair(true, std::string("\"elsewhere://relay/account\"")));
  EXPECT_FALSE(static_cast<AppPage*>(page_)->shows_app_document());
}

TEST_F(WebBridge, ARedirectIntoTheAppOriginIsRefusedWhoeverStartedTheNavigation) {
  Relay relay;
  const QUrl own = page_address("http://127.0.0.1:7777");
  const QUrl other = page_address("http://127.0.0.1:9");
  const QString redirect = relay.url(QStringLiteral("/redirect?to=")) +
                           QString::fromLatin1(QUrl::toPercentEncoding(other.toString()));
  const auto at_other = [&] {
    return is_app_origin(page_->url()) &&
           QUrlQuery(page_->url()).queryItemValue(QStringLiteral("daemon"), QUrl::FullyDecoded) ==
               QStringLiteral("http://127.0.0.1:9");
  };
  // Runs `go` and waits for the navigation it starts to end, taken or refused.
  const auto navigate = [&](const std::function<void()>& go) {
    std::optional<bool> finished;
    auto connection =
        QObject::connect(page_, &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
    go();
    const bool ended = wait_for([&] { return finished.has_value(); });
    QObject::disconnect(connection);
    return ended;
  };
  struct Case {
    const char* what;
    QUrl from;
    bool typed;
  };
  const Case cases[] = {
      // The app page sends the window to the account view, and the relay answers with a redirect.
      {"from the app page", own, false},
      {"from a page of the relay", QUrl(relay.url(QStringLiteral("/account"))), false},
      {"from the app's own load", QUrl(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(load(own));
    if (!c.from.isEmpty()) {
      ASSERT_TRUE(load(c.from));
    }
    const QUrl before = page_->url();
    ASSERT_TRUE(navigate([&] {
      if (c.typed) {
        page_->load(QUrl(redirect));
      } else {
        eval(QStringLiteral("location.href = '%1'; 0").arg(redirect));
      }
    }));
    if (at_other()) {
      // A document for the other daemon must at least have no bridge.
      EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 1})")),
                std::make_pair(false, std::string("\"Command echo not allowed by ACL\"")));
    }
    EXPECT_FALSE(at_other()) << page_->url().toString().toStdString();
    // The refused navigation leaves the document that started it in place; the app page keeps
    // its bridge.
    if (!c.typed) {
      EXPECT_EQ(page_->url().toString().toStdString(), before.toString().toStdString());
    }
    if (c.from == own) {
      EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 2})")),
                std::make_pair(true, std::string(R"({"n":2})")));
    }
  }
}

}  // namespace
}  // namespace halvern::testing
