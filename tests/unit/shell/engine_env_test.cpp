#include "shell/engine_env.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <string>
#include <vector>

namespace halvern::shell {
namespace {

QProcessEnvironment qt_env(const std::vector<std::string>& entries) {
  QProcessEnvironment env;
  for (const std::string& entry : entries) {
    const auto at = entry.find('=');
    env.insert(QString::fromStdString(entry.substr(0, at)),
               QString::fromStdString(entry.substr(at + 1)));
  }
  return env;
}

Environment value_of(const QProcessEnvironment& env) {
  std::vector<std::string> entries;
  for (const QString& entry : env.toStringList()) entries.push_back(entry.toStdString());
  return Environment(entries);
}

// The tray sets the engine's variables for the window program alone; the window program works
// the person's environment out of what it was started with. Whatever the person had set,
// including the very variables the engine uses, comes out as it went in.
TEST(EngineOnlyEnvironment, ThePersonsEnvironmentComesBackWhateverTheEngineWasGiven) {
  const std::vector<std::vector<std::string>> people = {
      {"HOME=/home/a", "PATH=/usr/bin"},
      {"HOME=/home/a", "QTWEBENGINE_CHROMIUM_FLAGS=--person", "QT_QUICK_BACKEND=opengl"},
      {"QTWEBENGINE_CHROMIUM_FLAGS=", "QT_XCB_GL_INTEGRATION=xcb_egl"},
      {"QTWEBENGINE_CHROMIUM_FLAGS=--no-unsandboxed-zygote", "LANG=C.UTF-8"},
  };
  for (const std::vector<std::string>& person : people) {
    SCOPED_TRACE(person[0] + " " + person[1]);
    QProcessEnvironment child = qt_env(person);
    set_for_engine_only(child, QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                        QStringLiteral("--engine-only"));
    set_for_engine_only(child, QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    // Set twice: the first note, the person's value, stands.
    set_for_engine_only(child, QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("other"));
    ASSERT_EQ(child.value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")),
              QStringLiteral("--engine-only"));

    Environment got = person_environment_of(value_of(child));
    Environment want = value_of(qt_env(person));
    EXPECT_EQ(value_of(qt_env(got.entries())).entries(), want.entries());
  }
}

}  // namespace
}  // namespace halvern::shell
