#pragma once

#include <string>
#include <string_view>

namespace halvern {

/// Where the daemon listens when ~/.halvern/daemon.addr says nothing usable.
inline constexpr std::string_view DEFAULT_DAEMON_URL = "http://127.0.0.1:7777";

/// The daemon's base URL, read afresh from $HOME/.halvern/daemon.addr; never fails. Without an
/// absolute HOME (home_dir) it is the default.
std::string daemon_url();

}  // namespace halvern
