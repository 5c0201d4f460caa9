/*
 * Joins text and line feed in one buffer first, so a single fwrite carries both.
 */
#include "shell/stderr_line.h"

#include <cstdio>
#include <string>

namespace halvern::shell {

void stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace halvern::shell
