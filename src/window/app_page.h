#pragma once

#include <QWebEnginePage>

class QWebEngineProfile;

namespace halvern::window {

/// The machine page's web page: refuses any navigation into the app's origin that a document of
/// another origin starts, so a page the window was sent to cannot bring the bridge back to a
/// page address of its choosing.
class AppPage : public QWebEnginePage {
  Q_OBJECT

 public:
  explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

}  // namespace halvern::window
