#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/environment.h"

namespace halvern {

/// A child to start: the program at `path` (no shell, no PATH search) with `args` after its own
/// name, exactly the environment `env`, and its three standard streams.
struct ChildStart {
  std::string path;
  std::vector<std::string> args;
  Environment env;
  /// Descriptors for standard input, output and error; -1 means /dev/null.
  int input = -1;
  int output = -1;
  int error = STDERR_FILENO;
};

/// The one way the app starts a child (the daemon's command line, the browser's opener, the window
/// program), and what every child gets, decided here alone:
/// - descriptors: its three standard streams as given, and nothing else of ours (every other
///   descriptor is close-on-exec in the child, whatever a library opened without the flag);
/// - signals: an empty mask and default actions for what we handle or ignore for ourselves
///   (SIGPIPE included); a signal the person had ignored from the start (nohup) stays ignored;
/// - argv: `path` then `args`; environment: `env` as a value, never the process's own;
/// - a process group of its own, so a terminal's Ctrl+C reaches the app alone.
/// `before_run`, when given, runs here with the child's process id before the child may run its
/// program: should this process die before it returns, the child ends without running it. So a
/// record that names the child is written before the program can run (manage/install.cpp).
/// Returns 0 and sets `pid`, or an error number (the program could not be started: nothing runs).
int start_child(const ChildStart& start, pid_t& pid,
                const std::function<void(pid_t)>& before_run = {});

/// Waits for the child `pid` to end and reaps it; its wait status.
int wait_for_child(pid_t pid);
/// Leaves the child `pid` to a thread of its own, which reaps it once it ends. Without a thread
/// to spare it stays a zombie until this process ends.
void reap_in_background(pid_t pid);

/// Replaces this process by the program at `path` with `argv` (its own name included) and
/// exactly the environment `env`, keeping the signal mask and pending signals (a restart hands a
/// quit signal on this way). Returns only on failure, with the error number.
int replace_process(const std::string& path, const std::vector<std::string>& argv,
                    const Environment& env);

/// A pipe whose two ends are close-on-exec (and non-blocking when asked). Returns 0 or an error
/// number.
int cloexec_pipe(int fds[2], bool nonblocking = false);

}  // namespace halvern
