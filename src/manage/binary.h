#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manage/process.h"
#include "manage/version.h"

namespace halvern {

/// The daemon binary carried beside the running executable, when it exists (links followed).
std::optional<std::filesystem::path> sidecar_path();
/// $HOME/.local/bin/halvern; relative .local/bin/halvern when HOME is unset or empty.
std::filesystem::path install_target();
/// Runs the installed daemon command line with `args`.
Outcome daemon_cmd(const std::vector<std::string>& args);

/// (major, minor, patch).
using Semver = std::array<std::uint64_t, 3>;
/// Reads "v0.4.3"-style versions; anything else (suffixes, two fields, overflow) gives nothing.
std::optional<Semver> parse_semver(std::string_view text);
/// True exactly when `version` reads and is lower than MIN_DAEMON.
bool daemon_too_old(std::optional<std::string_view> version);

}  // namespace halvern
