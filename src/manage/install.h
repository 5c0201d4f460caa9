#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "manage/process.h"

namespace halvern {

/// The failure text of an install, restart or upgrade started while another one runs, in this
/// process or another of the same user.
inline constexpr std::string_view BUSY_TEXT =
    "another install, restart or upgrade is running; try again when it has finished";
/// The lock file that makes them take turns, in the install target's directory.
inline constexpr std::string_view LOCK_FILE_NAME = ".halvern.lock";

/// Copies the carried binary to the install target (staged in a file of its own, mode 0755,
/// flushed to disk, renamed into place) and runs `service install [--port N]`. Staging files that
/// earlier runs left behind when killed are removed first.
/// Each operation's command line runs in the environment `env` and to its end, also when the
/// process that started it dies meanwhile: until that command line has ended, another operation
/// is refused with BUSY_TEXT.
Outcome install_daemon(std::optional<std::uint16_t> port, const Environment& env);
/// `halvern service install`.
Outcome restart_daemon(const Environment& env);
/// `halvern upgrade`.
Outcome upgrade_daemon(const Environment& env);

}  // namespace halvern
