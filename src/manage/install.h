#pragma once

#include <cstdint>
#include <optional>

#include "manage/process.h"

namespace halvern {

/// Copies the carried binary to the install target (staged, chmod 0755, renamed into place) and
/// runs `service install [--port N]`.
Outcome install_daemon(std::optional<std::uint16_t> port);
/// `halvern service install`.
Outcome restart_daemon();
/// `halvern upgrade`.
Outcome upgrade_daemon();

}  // namespace halvern
