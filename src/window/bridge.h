#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manage/commands.h"
#include "window/page_assets.h"

class QWebEnginePage;

namespace halvern::window {

/// Runs one page command; the window passes halvern::dispatch_command.
using Dispatcher = std::function<CommandReply(std::string_view name, std::string_view args_json,
                                              const UrlOpener& open_url)>;

class Bridge;

/// The one object the page sees through the web channel. It has a single method and a single
/// signal; everything else lives in Bridge, which the page cannot reach.
class BridgeEndpoint : public QObject {
  Q_OBJECT

 public:
  explicit BridgeEndpoint(Bridge* bridge);

  /// One command call from the page; answered once through `reply` with the same `call_id`.
  Q_INVOKABLE void invoke(const QString& call_id, const QString& name, const QString& args_json);

 signals:
  /// The answer to a call: `ok` resolves the page's promise with `json`, else rejects it.
  void reply(const QString& call_id, bool ok, const QString& json);

 private:
  Bridge* bridge_;
};

/// The script world that holds the web channel's transport: never the page's own world, so a
/// document of another origin in the window cannot reach the transport at all.
inline constexpr quint32 BRIDGE_WORLD = 1;  // QWebEngineScript::ApplicationWorld

/// Connects the page's halvernBridge to the command handler: admits calls only from a document of
/// the app's own origin that the page (an AppPage) let in, runs commands on worker threads and
/// hands each answer back on the UI thread.
class Bridge : public QObject {
  Q_OBJECT

 public:
  /// Installs `scripts` (the injected bridge) and the web channel, in its own world, on `page`.
  Bridge(QWebEnginePage* page, const BridgeScripts& scripts, Dispatcher dispatch, UrlOpener opener);
  ~Bridge() override;

  /// Commands started and not yet answered.
  int in_flight() const { return in_flight_; }

 signals:
  /// A first command is in flight (true), or the last one in flight has answered (false).
  void busy(bool busy);

 private:
  friend class BridgeEndpoint;
  struct Link;

  void call(const QString& call_id, const QString& name, const QString& args_json);
  void answer(const QString& call_id, bool ok, const std::string& json);
  UrlOpener worker_opener() const;

  QPointer<QWebEnginePage> page_;
  BridgeEndpoint* endpoint_;
  Dispatcher dispatch_;
  UrlOpener opener_;
  std::shared_ptr<Link> link_;
  int in_flight_ = 0;
};

}  // namespace halvern::window
