#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern {

/// (major, minor, patch).
using Semver = std::array<std::uint64_t, 3>;
/// Reads "v0.4.3"-style versions; anything else (suffixes, two fields, overflow) gives nothing.
std::optional<Semver> parse_semver(std::string_view text);
/// True exactly when `version` reads and is lower than MIN_DAEMON.
bool daemon_too_old(std::optional<std::string_view> version);

}  // namespace halvern
