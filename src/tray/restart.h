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

/// The variable that tells a restarted tray why it was restarted: a comma-separated list of
/// "open" (show the window at start: the click that found the new build) and "protocol" (the
/// window program spoke another protocol).
inline constexpr char RESTART_VARIABLE[] = "HALVERN_TRAY_RESTART";

/// Why this process was started by a restart, read once and removed from the environment, so that
/// what the app starts never sees it.
struct RestartReason {
  bool open = false;
  bool protocol = false;
  static RestartReason take();
};

/// Replaces this process by `program` started with `args` (args[0] included) and the environment
/// as it is, plus the restart `reason`. Returns only on failure, with the error number.
int restart_as(const std::filesystem::path& program, const std::vector<std::string>& args,
               RestartReason reason);

}  // namespace halvern::tray
