#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace halvern {

/// More than the daemon's small files (address, machine) ever hold.
inline constexpr std::size_t SMALL_FILE_CAP = std::size_t{64} << 10;

/// The whole of a small regular file, or nothing when it is missing, unreadable, not a regular
/// file once symbolic links are followed (a directory, a named pipe, a device), or longer than
/// `cap` bytes. Never blocks on the file's kind and never reads more than `cap` + 1 bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t cap = SMALL_FILE_CAP);

}  // namespace halvern
