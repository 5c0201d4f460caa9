#pragma once

#include <QString>

namespace halvern::shell {

/// Writes `message` and a line feed to standard error and ends the program with status 101.
[[noreturn]] void fatal(const QString& message);

}  // namespace halvern::shell
