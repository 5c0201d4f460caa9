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
Outcome install_daemon(std::optional<std::uint16_t> port);
/// `halvern service install`.
Outcome restart_daemon();
/// `halvern upgrade`.
Outcome upgrade_daemon();

}  // namespace halvern
