/*
 * Loads pages through WebFixture and checks what their scripts see: the daemon address in the
 * link, what the halvern scheme serves, and how halvernBridge calls end. A test loads an address,
 * then reads a value with eval() or turns a promise into a pair of success flag and JSON text with
 * settle(). It compares these with what the C++ side recorded in commands_ and opened_, which
 * worker threads may still be changing while the page runs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "web_fixture.h"

namespace halvern::shell::testing {
namespace {

using WebPage = WebFixture;
using WebBridge = WebFixture;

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
  // The title holds a character outside ASCII, so a wrong charset would show here.
  EXPECT_EQ(eval(QStringLiteral("document.title")).toString(), QStringLiteral("Halvern · probe"));
  EXPECT_EQ(eval(QStringLiteral("document.contentType")).toString(), QStringLiteral("text/html"));
  // A custom scheme is a secure context only if it was registered with the engine as one.
  EXPECT_EQ(eval(QStringLiteral("window.isSecureContext")).toBool(), true);

  // Near misses of the served address: no file name, another name, a shortened extension, another
  // host.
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
  // Command names are matched with their case, so `Echo` is not `echo`.
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('Echo', {})")),
            std::make_pair(false, std::string("\"Command Echo not found\"")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('open', {})")),
            std::make_pair(false, std::string("\"denied\"")));
  // The opener was reached once although the call was rejected: `denied` is an answer, not a
  // refusal to run.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://relay.halvern.dev/"});
  EXPECT_TRUE(opened_on_ui_thread_);
}

TEST_F(WebBridge, CommandsRunOffTheUiThreadAndALateAnswerAfterAReloadIsHarmless) {
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  // The trailing `0` makes the script's value a plain number instead of the pending promise.
  eval(QStringLiteral("window.slow = halvernBridge.invoke('slow'); 0"));
  // Without this wait the echo below could pass merely because the slow command had not started.
  ASSERT_TRUE(wait_for([&] { return commands_->called("slow"); }));
  // The slow command holds its worker, not the UI thread nor other calls.
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 1})")),
            std::make_pair(true, std::string(R"({"n":1})")));
  commands_->release_slow();
  EXPECT_EQ(settle(QStringLiteral("window.slow")),
            std::make_pair(true, std::string("\"slow done\"")));

  eval(QStringLiteral("halvernBridge.invoke('slow'); 0"));
  ASSERT_TRUE(wait_for([&] {
    // Workers write to this record, so it is read under its mutex.
    std::lock_guard lock(commands_->mutex);
    return std::count(commands_->calls.begin(), commands_->calls.end(), "slow") == 2;
  }));
  // The reload happens while the second slow call is still held, so its answer comes when the page
  // that asked is gone.
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  commands_->release_slow();
  // Waits until both slow commands have finished, so that the echo tests the new page after the
  // late answer was produced.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(commands_->mutex);
    return commands_->slow_finished == 2;
  }));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {n: 2})")),
            std::make_pair(true, std::string(R"({"n":2})")));
}

TEST_F(WebBridge, PagesOfAnotherOriginGetNoBridgeAndEveryCallIsRefused) {
  ASSERT_TRUE(load(QUrl(QStringLiteral("elsewhere://relay/account"))));
  EXPECT_EQ(eval(QStringLiteral("window.firstSaw")).toString(), QStringLiteral("undefined"));
  QVariantList replies;
  // The page collects its replies asynchronously, so the list is polled until one arrives.
  ASSERT_TRUE(wait_for([&] {
    replies = eval(QStringLiteral("window.replies")).toList();
    return !replies.isEmpty();
  }));
  ASSERT_EQ(replies.size(), 1);
  // A reply holds the call's id, the success flag and the result as JSON text, hence the quotes
  // inside the string.
  EXPECT_EQ(replies[0].toList(),
            (QVariantList{QStringLiteral("x1"), false,
                          QStringLiteral("\"Command echo not allowed by ACL\"")}));
  // The refusal has to come before the command runs, not just replace its answer.
  EXPECT_FALSE(commands_->called("echo"));

  // The foreign page also asked to delete the bridge object; the app page still has its bridge.
  ASSERT_TRUE(load(page_address("http://127.0.0.1:7777")));
  EXPECT_EQ(settle(QStringLiteral("halvernBridge.invoke('echo', {})")),
            std::make_pair(true, std::string("{}")));
}

}  // namespace
}  // namespace halvern::shell::testing
