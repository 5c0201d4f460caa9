#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace halvern {

/// Blocks every request of the window's pages to a loopback address where another user's program
/// listens (Linux; see check_daemon_listener): such a listener is not the person's daemon, so the
/// page is left waiting for its daemon and that listener is sent nothing. Requests to listeners
/// of the person or root, to addresses nobody listens on and to other hosts go as they are.
class DaemonGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace halvern
