/*
 * Prints one last line, then ends the process through `_Exit`, so no destructor, atexit handler or
 * stdio flush runs after it.
 */
#include "shell/fatal.h"

#include <cstdlib>

#include "shell/stderr_line.h"

namespace halvern::shell {

void fatal(const QString& message) {
  stderr_line(message.toStdString());
  std::_Exit(101);
}

}  // namespace halvern::shell
