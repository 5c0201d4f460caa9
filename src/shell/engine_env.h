#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <utility>
#include <vector>

// Settings meant for the window program's web engine alone (software drawing, Chromium's flags)
// must not reach what the window starts: the person's browser through the URL opener, or the
// daemon's command line. Each one is noted with the value the person had, and once the engine has
// read them the environment is put back as the person gave it (which also takes away what the
// engine sets for itself at start, such as Mesa's force_s3tc_enable).
namespace halvern::shell {

/// The variable in which the tray hands the window program its notes: a JSON object from each
/// variable's name to the person's value, null where the person had none.
inline constexpr char ENGINE_ONLY_NOTE[] = "HALVERN_ENGINE_ONLY_ENV";

/// In a child's environment `env`: sets `name` to `value` for the child's engine alone.
void set_for_engine_only(QProcessEnvironment& env, const QString& name, const QString& value);

/// The engine-only settings of this process: those its parent noted, and those it sets itself.
class EngineOnlyEnvironment {
 public:
  /// Takes the parent's notes, removes the note itself from this process's environment, and
  /// keeps the environment as the person gave it.
  static EngineOnlyEnvironment take();
  /// Sets `name` to `value` unless the person set it (an empty value counts as set).
  void set_unless_present(const char* name, const char* value);
  /// Puts this process's environment back as the person gave it.
  void restore();

 private:
  // The person's environment, in the order it came.
  std::vector<std::pair<QByteArray, QByteArray>> person_;
};

}  // namespace halvern::shell
