#pragma once

#include <string>
#include <vector>

namespace halvern {

/// The outcome of running the daemon's command line: success or failure, one text either way.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

/// Runs the program at `path` with `args` (no shell), stdin from /dev/null, both output streams
/// captured in full; waits with no time limit. The text is stdout then stderr, each decoded as
/// UTF-8 (invalid bytes become U+FFFD), trimmed of Unicode white space. Exit code 0 is success;
/// any other code or a signal is failure with the same text. A start or wait failure gives
/// failure with strerror's text.
Outcome run_program(const std::string& path, const std::vector<std::string>& args);

/// The operating system's text for the error number `err` (strerror's text, thread-safe).
std::string os_error_text(int err);

}  // namespace halvern
