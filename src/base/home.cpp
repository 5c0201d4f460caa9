/*
 * Reads HOME afresh on each call; requiring a leading slash also rejects an empty value.
 */
#include "base/home.h"

#include <cstdlib>

namespace halvern {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace halvern
