#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace halvern {

/// The outcome of running the daemon's command line: success or failure, one text either way.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

/// How long one run of the daemon's command line may take: room for an upgrade over a slow link.
inline constexpr std::chrono::milliseconds RUN_TIME_LIMIT = std::chrono::minutes(10);
/// How much of each output stream is kept; the rest is dropped (the program still runs to its
/// end) and CUT_MARKER takes its place.
inline constexpr std::size_t OUTPUT_CAP = std::size_t{1} << 20;
inline constexpr std::string_view CUT_MARKER = "[output cut at 1 MiB]";

/// Where output files go when $TMPDIR cannot hold them.
inline constexpr std::string_view FALLBACK_OUTPUT_DIR = "/tmp";

/// Runs the program at `path` with `args` (no shell) and exactly the environment `env`, stdin from
/// /dev/null, no descriptor of ours but its two output files, as the leader of a process group of
/// its own (base/spawn.h), until the program itself exits: what it leaves running (a daemon
/// holding its output) does not hold up the answer.
/// Its stdout and stderr go to files of their own, unlinked from the start, never to a pipe: once
/// started the program runs to its end whatever happens to the app, whose death leaves it no
/// broken output to die on. The files go in $TMPDIR of `env` when it is an absolute path that can
/// hold them, else in FALLBACK_OUTPUT_DIR; where neither can, the program still runs, with its
/// output on /dev/null, and the text ends in a line "The app could not keep the output of
/// <program> <args> (tried <dir>: <error>; ...)", success or failure staying the program's own.
/// The text is stdout then stderr, each decoded as UTF-8 (invalid bytes become U+FFFD) and cut at
/// OUTPUT_CAP bytes with CUT_MARKER on a line of its own, trimmed of Unicode white space.
/// What each file holds stays bounded while the app runs: until the program exits, output past the
/// cap is dropped from the file every 100 ms; after it has exited, while any process it left in
/// its process group lives, a thread empties a file as soon as it holds more than OUTPUT_CAP
/// (woken by each write on Linux, every 50 ms elsewhere), so a left-behind writer holds at most
/// OUTPUT_CAP plus what it writes before that thread wakes, and is never stopped nor failed for
/// writing. Not bounded: a process that left the group (setsid) and writes on, and any writer
/// once the app itself has ended.
/// Exit code 0 is success; any other code or a signal is failure with the same text. A program
/// still running after `time_limit` is ended with its process group (SIGTERM, then SIGKILL after a
/// grace of 2 s while the program itself still runs) and the failure's text is the
/// output so far, a line break, and "<program> <args> did not finish within 10 min" (limit_text).
/// A start or wait failure gives failure with strerror's text. `started`, when given, learns the
/// program's process id before the program may run (start_child's before_run): the program never
/// runs unless it has returned.
Outcome run_program(const std::string& path, const std::vector<std::string>& args,
                    const Environment& env, std::chrono::milliseconds time_limit = RUN_TIME_LIMIT,
                    const std::function<void(pid_t)>& started = {});

/// Starts the program at `path` with `args` (no shell) and exactly the environment `env`, stdin
/// and stdout on /dev/null, stderr the app's own, no other descriptor, in a process group of its
/// own with default signal handling (base/spawn.h), and does not wait for it: a thread of its own
/// (base/threads.h) reaps it when it ends. Returns 0, or the error number of a start that failed.
int start_detached(const std::string& path, const std::vector<std::string>& args,
                   const Environment& env);

/// The first executable regular file named `name` in the directories of PATH in `env` (or
/// /usr/local/bin:/usr/bin:/bin without one). Empty and relative entries are skipped: a program
/// is never looked for relative to the working directory.
std::optional<std::string> find_program(std::string_view name, const Environment& env);

/// What tells this run of process `pid` from a later process given the same id (its start time as
/// the system counts it); nothing when no such process runs, or it has ended and waits to be
/// reaped.
std::optional<std::string> running_process_mark(pid_t pid);

/// A time limit as the timeout's text names it, in the largest unit in which it is whole:
/// "10 min", "30 s", "1500 ms".
std::string limit_text(std::chrono::milliseconds limit);

/// The operating system's text for the error number `err` (strerror's text, thread-safe).
std::string os_error_text(int err);

}  // namespace halvern
