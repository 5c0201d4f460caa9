#pragma once

#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;

namespace halvern::window {

/// The machine page's web page. Only the app itself takes the window into its own origin: its
/// own loads (start-up and the menu's open) and navigations that a document of the app's origin
/// started, never through a redirect. Every other main-frame navigation goes to http or https
/// alone, and no address is ever handed to the system's handler for its scheme.
class AppPage : public QWebEnginePage {
  Q_OBJECT

 public:
  explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

  /// True while the document shown is one of the app's origin that the app let in: the address
  /// of the last navigation into the app's origin that it accepted. Content of the app's origin
  /// is its address alone, so any other document of that origin, however it arrived, is not the
  /// app's and gets no bridge.
  bool shows_app_document() const;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  QUrl admitted_;
};

}  // namespace halvern::window
