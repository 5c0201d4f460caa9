#pragma once

#include <filesystem>
#include <optional>

namespace halvern {

/// The user's home directory: HOME when it is set, non-empty and absolute; otherwise nothing.
/// Every file the app reads or writes under the home goes through this, so that an unset, empty
/// or relative HOME never turns into a path relative to the working directory.
std::optional<std::filesystem::path> home_dir();

}  // namespace halvern
