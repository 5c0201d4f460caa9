#pragma once

#include <QWebEngineView>
#include <string>

class QWebEngineProfile;

namespace halvern::window {

/// The app's one window, `main`: the machine page in a web view. Closing it only hides it.
class MainWindow : public QWebEngineView {
  Q_OBJECT

 public:
  /// Creates the window (hidden) with its page on `profile`; the page is not loaded yet.
  explicit MainWindow(QWebEngineProfile* profile);

  /// Loads the machine page for `daemon_url`.
  void open_page(const std::string& daemon_url);
  /// Makes the window visible, in front and focused, as far as the desktop lets it: with
  /// `activation_token` (pair::Open's: xdg-activation on Wayland, a startup id on X11) a
  /// desktop that prevents focus stealing lets it take the keyboard from another program's
  /// window; without one, it does what it allows an app to do on its own.
  void bring_forward(const std::string& activation_token = {});
  /// Draws the decoration Qt draws itself (Wayland without server-side decorations) in the
  /// application's palette as it is now. Qt 6.4 takes the colours once, when it makes the
  /// decoration, so it is made again; later Qt repaints it on a palette change by itself.
  void renew_decoration();

 signals:
  /// The window was hidden by a close request or the Close shortcut.
  void hidden();
  /// The Quit shortcut (or the application menu's Quit) was chosen.
  void quit_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace halvern::window
