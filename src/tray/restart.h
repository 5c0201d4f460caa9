#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::tray {

/// The program file this process was started from, to notice a package upgrade that replaces it
/// while it runs.
class ProgramFile {
 public:
  /// The running executable's file and identity now (at start, before anything can replace it).
  static std::optional<ProgramFile> of_this_process();
  /// For a path and the identity of the file that was started from it.
  ProgramFile(std::filesystem::path path, dev_t device, ino_t inode);

  const std::filesystem::path& path() const { return path_; }
  /// The path now names another file, or none: the program was replaced (or removed).
  bool replaced() const;

 private:
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

/// The variable that tells a tray that it was restarted, and why: a comma-separated list, maybe
/// empty, of "open" (show the window at start: the click that found the new build), "protocol"
/// (the window program spoke another protocol) and "name" (the app owned the launcher's bus
/// name, which the new build takes over).
inline constexpr char RESTART_VARIABLE[] = "HALVERN_TRAY_RESTART";

/// Whether and why this process was started by a restart.
struct RestartReason {
  bool restarted = false;
  bool open = false;
  bool protocol = false;
  bool name = false;
  /// Reads the variable once and removes it from the environment, so that what the app starts
  /// never sees it. Changes the environment: call in main() before any thread exists.
  static RestartReason take();
};

/// Replaces this process by `program` started with `args` (args[0] included) and the person's
/// environment (base/environment.h), plus the restart `reason` (restarted, whatever
/// `reason.restarted` says). Returns only on failure, with the error number. The signal mask and
/// pending signals go over as they are (shell/quit_signals.h).
int restart_as(const std::filesystem::path& program, const std::vector<std::string>& args,
               RestartReason reason);

}  // namespace halvern::tray
