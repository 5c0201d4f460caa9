#include "tray/tray_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <cstdlib>
#include <string>

#include "support/temp_home.h"
#include "tray/restart.h"

namespace halvern::tray {
namespace {

// The platform's end of session comes as a Quit event sent to the application (XSMP's "die", a
// macOS logout); it must take the app's own quit, never just end the event loop under it.
TEST(TrayApp, TheSessionsQuitEventTakesTheAppsQuit) {
  halvern::testing::TempHome home;
  TrayApp app;
  ASSERT_FALSE(app.done());
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  // Nothing ran: the quit is done at once, and the event says the app may go.
  EXPECT_TRUE(app.done());
  EXPECT_TRUE(quit.isAccepted());
  EXPECT_EQ(app.exit_code(), 0);
}

// Offscreen there is no tray host, and beside this test there is no window program: the window
// the app falls back to cannot be shown, and the app must not run on unseen.
TEST(TrayApp, WithNoTrayAndNoWindowTheAppEndsAndSaysWhy) {
  halvern::testing::TempHome home;
  TrayApp app;
  ::testing::internal::CaptureStderr();
  app.start();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app.done());
  EXPECT_EQ(app.exit_code(), 1);
  EXPECT_NE(said.find("halvern-tray: no system tray is available and the window is gone; quitting"),
            std::string::npos)
      << said;
}

// That and why a restart happened reach the new process once, and never what the app starts.
TEST(TrayApp, TheRestartReasonIsReadOnceAndRemoved) {
  struct Case {
    const char* value;
    RestartReason reason;
  };
  for (const Case& c : {Case{nullptr, {}}, Case{"", {true}}, Case{"open", {true, true}},
                        Case{"open,protocol,name", {true, true, true, true}},
                        Case{"name", {true, false, false, true}},
                        Case{"protocol", {true, false, true}}, Case{"opened,x", {true}}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv(RESTART_VARIABLE, c.value, 1);
    const RestartReason reason = RestartReason::take();
    EXPECT_EQ(reason.restarted, c.reason.restarted);
    EXPECT_EQ(reason.open, c.reason.open);
    EXPECT_EQ(reason.protocol, c.reason.protocol);
    EXPECT_EQ(reason.name, c.reason.name);
    EXPECT_EQ(std::getenv(RESTART_VARIABLE), nullptr);
  }
}

}  // namespace
}  // namespace halvern::tray
