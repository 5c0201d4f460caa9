#pragma once

#include <Qt>

namespace halvern::tray {

/// Tells, from the application-state reports Qt gives, when macOS asks the running app to open
/// again (a second launch of its bundle from Finder or Spotlight), which should show the window
/// as the menu's Open does. Qt's Cocoa plugin reports such a reopen as ApplicationActive, sent
/// even while the app is already active; the launch itself activates the app once at start, and
/// that first activation opens nothing.
class ReopenRule {
 public:
  /// Takes one report of QGuiApplication::applicationStateChanged; true when it should open the
  /// window: every ApplicationActive after the first, a repeat while active included.
  bool on_state(Qt::ApplicationState state);

 private:
  bool launched_ = false;
};

}  // namespace halvern::tray
