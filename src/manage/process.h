#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

/// The outcome of running the daemon's command line: success or failure, one text either way.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

/// How long one run of the daemon's command line may take: room for an upgrade over a slow link.
inline constexpr std::chrono::milliseconds RUN_TIME_LIMIT = std::chrono::minutes(10);
/// How much of each output stream is kept; the rest is read and dropped, so the child never
/// stalls on a full pipe, and CUT_MARKER takes its place.
inline constexpr std::size_t OUTPUT_CAP = std::size_t{1} << 20;
inline constexpr std::string_view CUT_MARKER = "[output cut at 1 MiB]";

/// Runs the program at `path` with `args` (no shell), stdin from /dev/null, no descriptor of ours
/// but the two output pipes, as the leader of a process group of its own (a terminal's Ctrl+C
/// reaches the app, not the program), until the program itself exits: what it leaves running (a
/// daemon holding its output) does not hold up the answer, which comes at most a moment after the
/// exit. The text is stdout then stderr, each decoded as UTF-8 (invalid bytes become U+FFFD) and
/// cut at OUTPUT_CAP bytes with CUT_MARKER on a line of its own, trimmed of Unicode white space.
/// Exit code 0 is success; any other code or a signal is failure with the same text. A program
/// still running after `time_limit` is ended with its process group (SIGTERM, then SIGKILL after a
/// grace of 2 s while the program itself still runs) and the failure's text is the
/// output so far, a line break, and "<program> <args> did not finish within 10 min" (limit_text).
/// A start or wait failure gives failure with strerror's text.
Outcome run_program(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds time_limit = RUN_TIME_LIMIT);

/// A time limit as the timeout's text names it, in the largest unit in which it is whole:
/// "10 min", "30 s", "1500 ms".
std::string limit_text(std::chrono::milliseconds limit);

/// The operating system's text for the error number `err` (strerror's text, thread-safe).
std::string os_error_text(int err);

}  // namespace halvern
