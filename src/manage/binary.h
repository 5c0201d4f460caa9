#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manage/process.h"

namespace halvern {

/// File names of the programs the app keeps together in one directory: the build tree's bin/,
/// lib/halvern-tray/ under a prefix (bin/ gets only a link to the tray) and the macOS bundle's
/// Contents/MacOS.
inline constexpr std::string_view CARRIED_DAEMON_NAME = "halvern";
inline constexpr std::string_view WINDOW_PROGRAM_NAME = "halvern-tray-window";

/// The failure text of install, restart and upgrade when HOME gives no install target.
inline constexpr std::string_view NO_HOME_TEXT =
    "cannot find the install target: HOME is not set to an absolute directory";

/// The executable path as launched (relative to the working directory, or through links, as
/// macOS reports it) made absolute with every link resolved, so that the programs beside it are
/// looked for beside the file itself; nothing when it names no existing entry.
std::optional<std::filesystem::path> resolve_launched_path(const std::filesystem::path& launched);

/// The running executable's path, absolute with its links resolved; nothing when the system
/// cannot say.
std::optional<std::filesystem::path> executable_path();

/// Where the carried daemon sits for the running executable `exe` (an absolute path with links
/// resolved as the system reports it): beside it.
std::filesystem::path carried_daemon_path(const std::filesystem::path& exe);
/// Where the window program sits for the running executable `exe`: beside it.
std::filesystem::path window_program_path(const std::filesystem::path& exe);

/// The daemon binary carried beside the running executable, when it exists (links followed).
std::optional<std::filesystem::path> sidecar_path();
/// The window program beside the running executable, when it is an executable file.
std::optional<std::filesystem::path> window_program();
/// $HOME/.local/bin/halvern; nothing when HOME is not an absolute directory (home_dir).
std::optional<std::filesystem::path> install_target();
/// "<target> is not installed", the path shown as text.
std::string not_installed_text(const std::filesystem::path& target);
/// Runs the installed daemon command line with `args` in the environment `env` (run_program);
/// `started` learns its process id.
Outcome daemon_cmd(const std::vector<std::string>& args, const Environment& env,
                   const std::function<void(pid_t)>& started = {});

}  // namespace halvern
