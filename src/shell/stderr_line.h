#pragma once

#include <string_view>

namespace halvern::shell {

/// Writes `text` and a line feed to standard error in one write, then flushes, so lines from the
/// tray, its window program and their threads never interleave mid-line.
void stderr_line(std::string_view text);

}  // namespace halvern::shell
