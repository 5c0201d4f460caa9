#include "window/bridge.h"

#include <QMetaObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_text.h"
#include "window/app_page.h"

namespace halvern::window {
namespace {

constexpr char SHUTTING_DOWN[] = "the app is shutting down";

// Whether `page` shows a document the app let in: a page of another kind never does.
bool shows_app_document(const QWebEnginePage* page) {
  const auto* app_page = qobject_cast<const AppPage*>(page);
  return app_page != nullptr && app_page->shows_app_document();
}

// The rejection for a call from outside the app's origin.
std::string not_allowed_json(std::string_view name) {
  return to_json_text("Command " + std::string(name) + " not allowed by ACL");
}

// The rejection for a command the handler does not know.
std::string not_found_json(std::string_view name) {
  return to_json_text("Command " + std::string(name) + " not found");
}

}  // namespace

/// Lets worker threads reach the bridge only while it exists.
struct Bridge::Link {
  std::mutex mutex;
  Bridge* bridge = nullptr;
};

BridgeEndpoint::BridgeEndpoint(Bridge* bridge) : QObject(bridge), bridge_(bridge) {}

void BridgeEndpoint::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  bridge_->call(call_id, name, args_json);
}

Bridge::Bridge(QWebEnginePage* page, const BridgeScripts& scripts, Dispatcher dispatch,
               UrlOpener opener)
    : QObject(page),
      page_(page),
      endpoint_(new BridgeEndpoint(this)),
      dispatch_(std::move(dispatch)),
      opener_(std::move(opener)),
      link_(std::make_shared<Link>()) {
  link_->bridge = this;
  auto* channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("bridge"), endpoint_);
  page->setWebChannel(channel, BRIDGE_WORLD);

  const auto inject = [page](const char* name, const QString& source, quint32 world) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  };
  inject("halvern-bridge-world", scripts.world, BRIDGE_WORLD);
  inject("halvern-bridge-page", scripts.page, QWebEngineScript::MainWorld);
}

Bridge::~Bridge() {
  {
    std::lock_guard lock(link_->mutex);
    link_->bridge = nullptr;
  }
  // Gone before its page: the page must not keep pointing at this bridge's channel.
  if (page_) page_->setWebChannel(nullptr);
}

void Bridge::call(const QString& call_id, const QString& name, const QString& args_json) {
  std::string command = name.toStdString();
  // Only the app's own documents hold the transport (it lives in the bridge's isolated world,
  // which connects on the app's origin alone); here, as a second line, the document shown must
  // also be one the app itself let into its origin.
  if (!page_ || !shows_app_document(page_)) {
    emit endpoint_->reply(call_id, false, QString::fromStdString(not_allowed_json(command)));
    return;
  }
  try {
    std::thread([link = link_, dispatch = dispatch_, opener = worker_opener(), call_id,
                 command = std::move(command), args = args_json.toStdString()] {
      const CommandReply reply = dispatch(command, args, opener);
      const bool ok = reply.kind == CommandReply::Kind::Resolved;
      std::string json =
          reply.kind == CommandReply::Kind::NotHandled ? not_found_json(command) : reply.json;
      std::lock_guard lock(link->mutex);
      if (Bridge* bridge = link->bridge) {
        QMetaObject::invokeMethod(
            bridge,
            [bridge, call_id, ok, json = std::move(json)] { bridge->answer(call_id, ok, json); },
            Qt::QueuedConnection);
      }
    }).detach();
  } catch (const std::system_error& e) {
    emit endpoint_->reply(call_id, false, QString::fromStdString(to_json_text(e.what())));
    return;
  }
  // The answer is posted to this thread, so it always comes after this count.
  if (in_flight_++ == 0) emit busy(true);
}

void Bridge::answer(const QString& call_id, bool ok, const std::string& json) {
  // The page may have moved on while the command ran; only the app's own page hears answers.
  if (page_ && shows_app_document(page_)) {
    emit endpoint_->reply(call_id, ok, QString::fromStdString(json));
  }
  if (--in_flight_ == 0) emit busy(false);
}

UrlOpener Bridge::worker_opener() const {
  return [link = link_](const std::string& url) -> std::optional<std::string> {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(link->mutex);
      Bridge* bridge = link->bridge;
      if (!bridge) return SHUTTING_DOWN;
      // Only the posted call holds the promise: if the bridge dies before it runs, the call is
      // dropped with it and the wait below ends with a broken promise instead of hanging.
      QMetaObject::invokeMethod(
          bridge, [bridge, url, done = std::move(done)] { done->set_value(bridge->opener_(url)); },
          Qt::QueuedConnection);
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      return SHUTTING_DOWN;
    }
  };
}

}  // namespace halvern::window
