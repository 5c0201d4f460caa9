#pragma once

#include <QIcon>
#include <QString>
#include <functional>

namespace halvern::shell {

/// The app's icon in every size the programs carry (32, 128 and 256 pixels square).
QIcon app_icon();

/// Builds the QApplication both programs run on and returns what `run` returns. Qt gets the
/// program name only, so nothing on the command line (-platform, --remote-debugging-port,
/// --no-sandbox, ...) changes the app; Qt's environment variables still apply. The application
/// carries the app's identity and window icon and does not quit when its last window closes.
/// While the application object is being built, Qt's own fatal errors (no display, no platform
/// plugin) end the program with `failure` followed by Qt's text and status 101, instead of an
/// abort.
int run_qt_app(int argc, char** argv, const QString& failure, const std::function<int()>& run);

}  // namespace halvern::shell
