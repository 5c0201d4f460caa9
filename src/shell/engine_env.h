#pragma once

#include <string_view>

#include "base/environment.h"

// Settings meant for the window program's web engine alone (software drawing, Chromium's flags)
// must not reach what the window starts: the person's browser through the URL opener, or the
// daemon's command line. The tray notes each with the value the person had; the window program
// works out the person's environment from those notes as a value at its start, before any thread
// runs, and hands that value to what it starts. The process's own environment is never put back:
// setenv while the engine's threads call getenv is not safe in glibc. (What the engine sets for
// itself later, such as Mesa's force_s3tc_enable, is then missing from the value too.)
namespace halvern::shell {

/// The variable in which the tray hands the window program its notes: a JSON object from each
/// variable's name to the person's value, null where the person had none.
inline constexpr char ENGINE_ONLY_NOTE[] = "HALVERN_ENGINE_ONLY_ENV";

/// In a child's environment `env`: sets `name` to `value` for the child's engine alone.
void set_for_engine_only(Environment& env, std::string_view name, std::string_view value);

/// The person's environment given `started`, a process's environment at its start carrying the
/// parent's notes: each noted variable with the person's value, or gone where the person had
/// none, and the note itself gone.
Environment person_environment_of(const Environment& started);

/// The engine-only settings of this process. Single-threaded start-up only: it changes the
/// process's environment.
class EngineOnlyEnvironment {
 public:
  /// Works out the person's environment from this process's (person_environment_of), removes the
  /// note from the process's environment, and returns the person's.
  static Environment take();
  /// Sets `name` to `value` unless the person set it (an empty value counts as set).
  static void set_unless_present(const char* name, const char* value);
};

}  // namespace halvern::shell
