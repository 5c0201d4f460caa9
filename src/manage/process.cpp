#include "manage/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/file_read.h"
#include "base/portable.h"
#include "base/spawn.h"
#include "base/threads.h"
#include "base/utf8.h"

namespace halvern {
namespace {

// Picks the text from whichever strerror_r the C library declares (GNU returns the text, XSI
// fills the buffer and returns a status).
[[maybe_unused]] std::string strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_result(int status, const char* buffer) {
  return status == 0 ? std::string(buffer) : std::string("Unknown error");
}

Outcome failure(int err) { return {false, os_error_text(err)}; }

// Where the output files go: $TMPDIR of the person's environment when it is an absolute path,
// then /tmp. A TMPDIR left over from another session (gone, not a directory, not writable) must
// not stop an operation: the next place is tried.
std::vector<std::string> output_directories(const Environment& env) {
  std::vector<std::string> dirs;
  const std::string tmpdir = env.get("TMPDIR").value_or("");
  if (!tmpdir.empty() && tmpdir.front() == '/' && tmpdir != FALLBACK_OUTPUT_DIR) {
    dirs.push_back(tmpdir);
  }
  dirs.emplace_back(FALLBACK_OUTPUT_DIR);
  return dirs;
}

// A file for one output stream of the child in `dir`: nameless (O_TMPFILE, or unlinked at once),
// opened for appending so that the parent may drop what is past the cap while the child writes
// on, and close-on-exec, so children started concurrently by other threads never inherit it. A
// file, unlike a pipe, has no reader that can die: the child's writes succeed whatever becomes of
// us.
int make_output_file_in(const std::string& dir, Fd& file) {
#if !HALVERN_PORTABLE && defined(O_TMPFILE)
  file.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  // Where the file system cannot make nameless files, a named one is unlinked at once below.
  if (file) return 0;
#endif
  std::string name = dir + "/halvern-output.XXXXXX";
#if HALVERN_PORTABLE
  // No mkostemp on older macOS: until the flag is set a child forked meanwhile may inherit it,
  // and marks it close-on-exec before its exec (base/spawn.h).
  file.reset(::mkstemp(name.data()));
  if (!file) return errno;
  ::unlink(name.c_str());
  if (::fcntl(file.get(), F_SETFD, FD_CLOEXEC) != 0) return errno;
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags | O_APPEND) != 0) return errno;
#else
  file.reset(::mkostemp(name.data(), O_APPEND | O_CLOEXEC));
  if (!file) return errno;
  ::unlink(name.c_str());
#endif
  return 0;
}

// The output file in the first directory of output_directories that can hold one; when none
// can, `tried` says where and why, and `file` stays empty (the stream goes to /dev/null).
void make_output_file(const Environment& env, Fd& file, std::string& tried) {
  tried.clear();
  for (const std::string& dir : output_directories(env)) {
    const int e = make_output_file_in(dir, file);
    if (e == 0) return;
    file.reset();
    if (!tried.empty()) tried += "; ";
    tried += utf8_lossy(dir) + ": " + os_error_text(e);
  }
}

// One output file and what has been kept of it.
struct Output {
  Fd fd;
  off_t offset = 0;
  std::string kept;
  bool cut = false;
  int error = 0;

  // Reads what was written since the last look: up to OUTPUT_CAP is kept, the rest dropped. Past
  // the cap the file is emptied instead of read (the child appends, so it writes on from the
  // start), which keeps an endless flood off the disk while we wait, and never keeps us reading
  // after a writer faster than we are.
  void read_new() {
    if (error || !fd) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return;
      }
      if (n == 0) break;
      offset += n;
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t take = std::min(got, OUTPUT_CAP - kept.size());
      kept.append(buffer, take);
      if (take < got) cut = true;
      if (cut) break;
    }
    if (cut && ::ftruncate(fd.get(), 0) == 0) offset = 0;
  }

  std::string text() const {
    std::string decoded = utf8_lossy(kept);
    if (!cut) return decoded;
    if (!decoded.empty() && decoded.back() != '\n') decoded += '\n';
    return decoded + std::string(CUT_MARKER) + "\n";
  }
};

using Clock = std::chrono::steady_clock;

// Without a pidfd the child's exit is noticed by looking again this often.
constexpr std::chrono::milliseconds kExitCheck{50};
// Between SIGTERM and SIGKILL for a program past its time limit.
constexpr std::chrono::seconds kGrace{2};
// How often the output files are looked at while the child runs, to keep a flood past the cap
// off the disk.
constexpr std::chrono::milliseconds kOutputCheck{100};

// A descriptor that becomes readable when the child exits (Linux 5.3 and later), or none; the
// portable build looks again every kExitCheck, as macOS does.
Fd exit_notice(pid_t pid) {
#if !HALVERN_PORTABLE && defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

int poll_timeout(Clock::time_point until, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits for the child to exit, until `until`, keeping an eye on its output. True once the child
// is reaped (`status` set) or cannot be waited for (`wait_error` set).
bool wait_exit(pid_t pid, const Fd& notice, Output (&outputs)[2], Clock::time_point until,
               int& status, int& wait_error) {
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) {
      wait_error = errno;
      return true;
    }
    if (Clock::now() >= until) return false;
    pollfd fds[1] = {{notice.get(), POLLIN, 0}};
    const auto cap = notice ? kOutputCheck : kExitCheck;
    if (::poll(fds, 1, poll_timeout(until, cap)) < 0 && errno != EINTR) {
      // poll only fails for want of memory; looking at the exit again soon still works.
      std::this_thread::sleep_for(kExitCheck);
    }
    for (Output& output : outputs) output.read_new();
  }
}

// Signals the program's process group: what it started for this run (a shell pipeline, a
// download helper) ends with it instead of running on with nobody waiting, and since it is not in
// the terminal's group nothing else would end it. A daemon it started for good has left the group
// (setsid), as daemons do. The group is named by the child's PID, which cannot be reused while the
// child is not reaped; a program that moved itself to another group is signalled alone.
void signal_program(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

// Watches the output files of a command line that has ended while what it left running in its
// process group may still write to them: whenever one holds more than OUTPUT_CAP it is emptied
// (its writers append, so they write on from the start, never failing nor blocking). Ends, and
// lets the files go, once no process of the group is left. On Linux a write wakes it at once
// (inotify), elsewhere it looks every kKeepCheck.
constexpr std::chrono::milliseconds kKeepCheck{50};
constexpr std::chrono::milliseconds kGroupCheck{500};

bool group_remains(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

void empty_past_cap(const Fd& file) {
  struct stat info{};
  if (::fstat(file.get(), &info) == 0 && static_cast<std::size_t>(info.st_size) > OUTPUT_CAP) {
    (void)::ftruncate(file.get(), 0);
  }
}

void keep_output_bounded(std::vector<Fd> files, pid_t group) {
  Fd changes;
#if !HALVERN_PORTABLE && defined(__linux__)
  changes.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  for (const Fd& file : files) {
    const std::string link = "/proc/self/fd/" + std::to_string(file.get());
    if (changes && ::inotify_add_watch(changes.get(), link.c_str(), IN_MODIFY) < 0) changes.reset();
  }
#endif
  const auto wait = changes ? kGroupCheck : kKeepCheck;
  while (group_remains(group)) {
    for (const Fd& file : files) empty_past_cap(file);
    pollfd ready = {changes.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) {
      char events[4096];
      while (::read(changes.get(), events, sizeof events) > 0) {
      }
    }
  }
}

std::string command_text(const std::string& path, const std::vector<std::string>& args) {
  std::string text = std::filesystem::path(path).filename().native();
  for (const std::string& arg : args) text += " " + arg;
  return utf8_lossy(text);
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count > 0 && count % 60000 == 0) return std::to_string(count / 60000) + " min";
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

std::string os_error_text(int err) {
  char buffer[256] = {};
  return strerror_result(::strerror_r(err, buffer, sizeof buffer), buffer);
}

Outcome run_program(const std::string& path, const std::vector<std::string>& args,
                    const Environment& env, std::chrono::milliseconds time_limit,
                    const std::function<void(pid_t)>& started) {
  Output outputs[2];
  std::string unkept;
  for (Output& output : outputs) {
    std::string tried;
    make_output_file(env, output.fd, tried);
    if (!output.fd && unkept.empty()) unkept = tried;
  }

  pid_t pid = 0;
  const ChildStart child{path, args, env, -1, outputs[0].fd.get(), outputs[1].fd.get()};
  if (int e = start_child(child, pid, started)) return failure(e);

  const Fd notice = exit_notice(pid);
  int status = 0;
  int wait_error = 0;
  bool timed_out = false;
  if (!wait_exit(pid, notice, outputs, Clock::now() + time_limit, status, wait_error)) {
    timed_out = true;
    signal_program(pid, SIGTERM);
    if (!wait_exit(pid, notice, outputs, Clock::now() + kGrace, status, wait_error)) {
      signal_program(pid, SIGKILL);
      wait_exit(pid, notice, outputs, Clock::time_point::max(), status, wait_error);
    }
  }
  // What the program wrote up to its exit; what it left running in its group may write on.
  for (Output& output : outputs) {
    output.read_new();
    if (output.error) return failure(output.error);
  }
  if (wait_error) return failure(wait_error);
  if (group_remains(pid)) {
    std::vector<Fd> files;
    for (Output& output : outputs) {
      if (output.fd) files.push_back(std::move(output.fd));
    }
    try {
      start_thread([files = std::move(files), pid]() mutable {
        keep_output_bounded(std::move(files), pid);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the files go now, and a writer left behind writes on unwatched.
    }
  }
  const std::string joined = outputs[0].text() + outputs[1].text();
  std::string text(trim_unicode_whitespace(joined));
  if (!unkept.empty()) {
    if (!text.empty()) text += "\n";
    text += "The app could not keep the output of " + command_text(path, args) + " (tried " +
            unkept + ")";
  }
  if (timed_out) {
    if (!text.empty()) text += "\n";
    text += command_text(path, args) + " did not finish within " + limit_text(time_limit);
    return {false, std::move(text)};
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok, std::move(text)};
}

int start_detached(const std::string& path, const std::vector<std::string>& args,
                   const Environment& env) {
  pid_t pid = 0;
  if (int e = start_child(ChildStart{path, args, env, -1, -1, STDERR_FILENO}, pid)) return e;
  reap_in_background(pid);
  return 0;
}

std::optional<std::string> find_program(std::string_view name, const Environment& env) {
  const std::string path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat info{};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> running_process_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
#ifdef __APPLE__
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (info.kp_proc.p_stat == SZOMB) return std::nullopt;
  const timeval start = info.kp_proc.p_starttime;
  return std::to_string(start.tv_sec) + "." + std::to_string(start.tv_usec);
#else
  // Fields after the command's name, which may hold anything and ends at the last ')': the state
  // first, the start time (in clock ticks since boot) twentieth.
  const std::optional<std::string> stat =
      read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view fields = std::string_view(*stat).substr(close + 2);
  if (fields.front() == 'Z' || fields.front() == 'X') return std::nullopt;
  for (int field = 1; field < 20; ++field) {
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(space + 1);
  }
  return std::string(fields.substr(0, fields.find(' ')));
#endif
}

}  // namespace halvern
