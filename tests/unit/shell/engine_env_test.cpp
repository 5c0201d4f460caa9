#include "shell/engine_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvern::shell {
namespace {

std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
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
    Environment child{person};
    set_for_engine_only(child, "QTWEBENGINE_CHROMIUM_FLAGS", "--engine-only");
    set_for_engine_only(child, "QT_XCB_GL_INTEGRATION", "none");
    // Set twice: the first note, the person's value, stands.
    set_for_engine_only(child, "QT_XCB_GL_INTEGRATION", "other");
    ASSERT_EQ(child.get("QTWEBENGINE_CHROMIUM_FLAGS"), "--engine-only");

    EXPECT_EQ(sorted(person_environment_of(child).entries()), sorted(person));
  }
}

}  // namespace
}  // namespace halvern::shell
