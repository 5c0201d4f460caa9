/*
 * Prints a message to standard error and ends the process at once with status 101, skipping
 * destructors and exit handlers.
 */
#include "fatal.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>

namespace halvern::shell {

void fatal(const QString& message) {
  const QByteArray line = message.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace halvern::shell
