/*
 * Gives tests a live web engine page whose bridge calls end in a scripted command handler. SetUp
 * wires the profile, scheme handlers, page and bridge; a test then loads an address, runs script
 * through eval or settle, and reads what the handler and the URL opener recorded. Page results
 * arrive asynchronously, so these helpers spin the Qt event loop and belong on the UI thread.
 * FakeCommands guards its fields with a mutex, so a command may block on another thread while the
 * test looks on.
 */
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "window/app_page.h"
#include "window/asset_scheme.h"
#include "window/bridge.h"
#include "window/main_window.h"
#include "window/page_assets.h"

namespace halvern::testing {

using namespace halvern::window;

/// Runs the event loop until `done` holds; generous, since Chromium starts slowly on a busy CI.
template <typename Done>
bool wait_for(Done done) {
  // After 60 s this returns false without failing the test, so callers have to check the result.
  return QTest::qWaitFor(done, 60000);
}

/// Serves one fixed HTML document for every address of its scheme.
class FixedPage : public QWebEngineUrlSchemeHandler {
 public:
  explicit FixedPage(QByteArray html, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), html_(std::move(html)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // Parented to the job, the buffer lives as long as the request needs it and is deleted with
    // it.
    auto* body = new QBuffer(job);
    body->setData(html_);
    body->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", body);
  }

 private:
  QByteArray html_;
};

/// The command handler the bridge talks to in these tests. `slow` waits until released.
struct FakeCommands {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool slow_released = false;
  int slow_finished = 0;

  // The name is recorded before it is matched, so even an unknown command, which gets a default
  // reply, shows up in calls. The lock ends with the inner block: the opener runs without it, and
  // slow can take the mutex again.
  CommandReply run(std::string_view name, std::string_view args, const UrlOpener& opener) {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(name);
    }
    if (name == "echo") return {CommandReply::Kind::Resolved, std::string(args)};
    if (name == "fail") return {CommandReply::Kind::Rejected, "\"boom\""};
    if (name == "open") {
      const auto error = opener("https://relay.halvern.dev/");
      // Payloads are JSON text, hence the added quotes: an opener that returns denied gives
      // Rejected with "denied".
      return error ? CommandReply{CommandReply::Kind::Rejected, "\"" + *error + "\""}
                   : CommandReply{CommandReply::Kind::Resolved, "null"};
    }
    if (name == "slow") {
      std::unique_lock lock(mutex);
      // Waiting gives up the mutex, so release_slow and called can still take it. The predicate
      // also catches a release that came before the wait.
      changed.wait(lock, [this] { return slow_released; });
      // Uses up the release: with two slow calls waiting, one release wakes both, but the second
      // finds the flag false and sleeps on.
      slow_released = false;
      ++slow_finished;
      return {CommandReply::Kind::Resolved, "\"slow done\""};
    }
    return {};
  }

  void release_slow() {
    std::lock_guard lock(mutex);
    slow_released = true;
    changed.notify_all();
  }

  bool called(const std::string& name) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
};

/// One web engine page on a private profile that serves `app_page` at halvern://app/index.html,
/// with the bridge installed on fake commands.
class WebFixture : public ::testing::Test {
 protected:
  // The head script runs during parsing, so firstSaw and early show whether the bridge was there
  // before the page's own first script.
  static inline const QByteArray APP_PAGE =
      "<!doctype html><html><head><title>Halvern \xC2\xB7 probe</title><script>"
      "window.firstSaw = typeof window.halvernBridge;"
      "window.early = window.halvernBridge && window.halvernBridge.invoke('echo', {from: 'first'});"
      "</script></head><body>probe</body></html>";

  void SetUp() override {
    // Without a storage name the profile is off the record, so cookies and cache do not carry over
    // between tests.
    profile_ = new QWebEngineProfile();
    // Custom schemes have to be registered before the QApplication exists, which the test
    // program's main does for both.
    profile_->installUrlSchemeHandler(APP_SCHEME, new AssetSchemeHandler(APP_PAGE, profile_));
    profile_->installUrlSchemeHandler("elsewhere", new FixedPage(foreign_page(), profile_));
    page_ = new AppPage(profile_, profile_);
    QString error;
    const auto scripts = bridge_scripts(&error);
    // A failure here leaves SetUp and skips the test body, but TearDown still runs, so page and
    // profile are set before this point.
    ASSERT_TRUE(scripts) << error.toStdString();
    commands_ = std::make_shared<FakeCommands>();
    new Bridge(
        page_, *scripts,
        [commands = commands_](std::string_view name, std::string_view args,
                               const UrlOpener& opener) {
          // The callback keeps its own reference to the fake commands, so they outlive a call that
          // is still running when the fixture goes.
          return commands->run(name, args, opener);
        },
        [this](const std::string& url) -> std::optional<std::string> {
          opened_.push_back(url);
          opened_on_ui_thread_ = QThread::currentThread() == QCoreApplication::instance()->thread();
          // Text returned here means failure, so the open command is rejected in these tests.
          return "denied";
        });
  }

  void TearDown() override {
    // The page goes first, because a web engine page must not outlive its profile.
    delete page_;
    delete profile_;
  }

  /// Loads `url` and returns whether the load succeeded.
  bool load(const QUrl& url) {
    std::optional<bool> finished;
    auto connection =
        QObject::connect(page_, &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
    page_->load(url);
    const bool done = wait_for([&] { return finished.has_value(); });
    // The slot writes to a local variable, so it must be cut off before returning, or a late
    // loadFinished after a timeout would write to a dead one.
    QObject::disconnect(connection);
    return done && *finished;
  }

  /// Evaluates `js` in the page and returns its value.
  QVariant eval(const QString& js) {
    std::optional<QVariant> result;
    page_->runJavaScript(js, [&](const QVariant& v) { result = v; });
    EXPECT_TRUE(wait_for([&] { return result.has_value(); })) << js.toStdString();
    return result.value_or(QVariant());
  }

  /// Settles the promise `expr` in the page: {ok, JSON text of the value or rejection}.
  std::pair<bool, std::string> settle(const QString& expr) {
    const int slot = next_slot_++;
    // The outcome is parked under a slot number for the loop below to poll; a promise resolved
    // with 5 ends as {true, "5"}. An expression that throws at once stores nothing and ends as
    // never settled.
    eval(QStringLiteral("window.settled = window.settled || {};"
                        "Promise.resolve(%1).then("
                        "v => window.settled[%2] = [true, JSON.stringify(v)],"
                        "e => window.settled[%2] = [false, JSON.stringify(e)]); 0")
             .arg(expr)
             .arg(slot));
    QVariantList got;
    wait_for([&] {
      // Until the slot is filled, null converts to an empty list and the polling goes on.
      got = eval(QStringLiteral("window.settled[%1] || null").arg(slot)).toList();
      return !got.isEmpty();
    });
    if (got.size() != 2) return {false, "<never settled>"};
    return {got[0].toBool(), got[1].toString().toStdString()};
  }

  /// A page of another origin that tries to reach the web channel with its own copy of
  /// qwebchannel.js and through the bridge world's DOM events, and records what it found.
  static QByteArray foreign_page() {
    QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!lib.open(QIODevice::ReadOnly)) ADD_FAILURE() << "no qwebchannel.js in Qt's resources";
    // The ids tell the routes apart: x1 goes through the web channel, x2 through the DOM event.
    return "<!doctype html><html><head><script>" + lib.readAll() +
           "</script><script>"
           "window.firstSaw = typeof window.halvernBridge; window.replies = [];"
           "window.domReplies = [];"
           "document.addEventListener('halvern-bridge-reply', e => "
           "window.domReplies.push(e.detail));"
           "window.transport = !!(window.qt && qt.webChannelTransport);"
           "if (window.transport) new QWebChannel(qt.webChannelTransport, ch => {"
           "  ch.objects.bridge.reply.connect((id, ok, json) => window.replies.push([id, ok, "
           "json]));"
           "  ch.objects.bridge.invoke('x1', 'echo', '{}');"
           "});"
           "document.dispatchEvent(new CustomEvent('halvern-bridge-call',"
           "  {detail: JSON.stringify(['x2', 'echo', '{}'])}));"
           "</script></head><body>elsewhere</body></html>";
  }

  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  std::shared_ptr<FakeCommands> commands_;
  std::vector<std::string> opened_;
  // Describes the latest open only, and stays false if there was none.
  bool opened_on_ui_thread_ = false;
  int next_slot_ = 0;
};

}  // namespace halvern::testing
