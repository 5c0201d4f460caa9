#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manage/process.h"

namespace halvern {

/// The daemon binary carried beside the running executable, when it exists (links followed).
std::optional<std::filesystem::path> sidecar_path();
/// $HOME/.local/bin/halvern; relative .local/bin/halvern when HOME is unset or empty.
std::filesystem::path install_target();
/// Runs the installed daemon command line with `args`.
Outcome daemon_cmd(const std::vector<std::string>& args);

}  // namespace halvern
