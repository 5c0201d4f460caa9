#include "manage/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/file_read.h"
#include "base/portable.h"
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

// How a child is kept from inheriting the descriptors that some library opened without
// close-on-exec (libcurl's sockets on older builds, for one): macOS has a spawn flag for it,
// glibc 2.34 and later a file action that closes everything above the standard streams. Elsewhere,
// and in the portable test build, the child gets one close action per descriptor open at the
// spawn.
#if defined(__APPLE__)
#define HALVERN_CLOSE_BY_FLAG 1
#elif !HALVERN_PORTABLE && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define HALVERN_CLOSE_FROM 1
#else
#define HALVERN_CLOSE_LISTED 1
#endif

// Held while a pipe of ours is open without close-on-exec (where the flag is set after the
// pipe is made) and while the descriptors a child is to close are listed and the child started:
// a run on another thread would otherwise hand its child a pipe made after the listing.
[[maybe_unused]] std::mutex& descriptor_guard() {
  static std::mutex guard;
  return guard;
}

// Moves a descriptor that landed on 0..2 (possible when the process runs with a standard stream
// closed) above them, so the child's dup2 actions cannot clobber one another.
int keep_above_standard(Fd& fd) {
  if (fd.get() > 2) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// A file for one output stream of the child: nameless (O_TMPFILE, or unlinked at once), opened
// for appending so that the parent may drop what is past the cap while the child writes on, and
// close-on-exec, so children started concurrently by other threads never inherit it. A file,
// unlike a pipe, has no reader that can die: the child's writes succeed whatever becomes of us.
int make_output_file(const Environment& env, Fd& file) {
  std::string dir = env.get("TMPDIR").value_or("");
  if (dir.empty() || dir.front() != '/') dir = "/tmp";
#if !HALVERN_PORTABLE && defined(O_TMPFILE)
  file.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  // Where the file system cannot make nameless files, a named one is unlinked at once below.
  if (file) return keep_above_standard(file);
#endif
  std::string name = dir + "/halvern-output.XXXXXX";
#if HALVERN_PORTABLE
  // No mkostemp on older macOS: the flag is set right after, and until then no child of ours
  // starts (descriptor_guard, or POSIX_SPAWN_CLOEXEC_DEFAULT on macOS).
  {
    const std::scoped_lock guard(descriptor_guard());
    file.reset(::mkstemp(name.data()));
    if (!file) return errno;
    ::unlink(name.c_str());
    if (::fcntl(file.get(), F_SETFD, FD_CLOEXEC) != 0) return errno;
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags | O_APPEND) != 0) return errno;
#else
  file.reset(::mkostemp(name.data(), O_APPEND | O_CLOEXEC));
  if (!file) return errno;
  ::unlink(name.c_str());
#endif
  return keep_above_standard(file);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_ && ::posix_spawnattr_init(&attr_) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ok_ = false;
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (!ok_) return;
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

#ifdef HALVERN_CLOSE_LISTED
// Adds a close action for every descriptor above the standard streams that is open now; the
// caller holds descriptor_guard() from here until the spawn. glibc ignores a close action for a
// descriptor that another thread closed in between.
int add_close_actions(posix_spawn_file_actions_t* actions) {
#ifdef __linux__
  const char* const listing = "/proc/self/fd";
#else
  const char* const listing = "/dev/fd";
#endif
  DIR* dir = ::opendir(listing);
  if (dir == nullptr) return errno;
  const int own = ::dirfd(dir);
  std::vector<int> open_fds;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    open_fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  if (error) return error;
  for (const int fd : open_fds) {
    if (int e = ::posix_spawn_file_actions_addclose(actions, fd)) return e;
  }
  return 0;
}
#endif

// The child starts with an empty signal mask and the default SIGPIPE action: a worker thread's
// blocked signals or a library's ignored SIGPIPE would otherwise be inherited across exec. It
// leads a process group of its own, so a terminal's Ctrl+C (SIGINT to the foreground group)
// reaches the app alone, which lets the command line finish. Standard output goes to `out_fd`, or
// /dev/null when it is -1; standard error to `err_fd`, which may be the app's own.
int prepare(SpawnSetup& setup, int out_fd, int err_fd) {
  if (!setup.ok()) return ENOMEM;
  if (int e = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                                 O_RDONLY, 0))
    return e;
  if (out_fd < 0) {
    if (int e = ::posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null",
                                                   O_WRONLY, 0))
      return e;
  } else if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), out_fd, STDOUT_FILENO)) {
    return e;
  }
  if (err_fd != STDERR_FILENO) {
    if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), err_fd, STDERR_FILENO))
      return e;
  } else {
#ifdef HALVERN_CLOSE_BY_FLAG
    // With POSIX_SPAWN_CLOEXEC_DEFAULT only what the actions name reaches the child.
    if (int e = ::posix_spawn_file_actions_addinherit_np(setup.actions(), STDERR_FILENO)) return e;
#endif
  }
#if defined(HALVERN_CLOSE_FROM)
  if (int e = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1))
    return e;
#elif defined(HALVERN_CLOSE_LISTED)
  if (int e = add_close_actions(setup.actions())) return e;
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int e = ::posix_spawnattr_setsigmask(setup.attr(), &none)) return e;
  if (int e = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults)) return e;
  if (int e = ::posix_spawnattr_setpgroup(setup.attr(), 0)) return e;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef HALVERN_CLOSE_BY_FLAG
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return ::posix_spawnattr_setflags(setup.attr(), flags);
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
    if (error) return;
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

std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string command_text(const std::string& path, const std::vector<std::string>& args) {
  std::string text = std::filesystem::path(path).filename().native();
  for (const std::string& arg : args) text += " " + arg;
  return utf8_lossy(text);
}

// Starts `path` with `args` and `env` as prepare() sets a child up, its output on `out_fd` and
// `err_fd`; an error number on failure.
int spawn(const std::string& path, const std::vector<std::string>& args, const Environment& env,
          int out_fd, int err_fd, pid_t& pid) {
  std::vector<char*> argv = argv_of(path, args);
  const std::vector<char*> envp = env.envp();
#ifdef HALVERN_CLOSE_LISTED
  const std::scoped_lock guard(descriptor_guard());
#endif
  SpawnSetup setup;
  if (int e = prepare(setup, out_fd, err_fd)) return e;
  return ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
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
  for (Output& output : outputs) {
    if (int e = make_output_file(env, output.fd)) return failure(e);
  }

  pid_t pid = 0;
  if (int e = spawn(path, args, env, outputs[0].fd.get(), outputs[1].fd.get(), pid))
    return failure(e);
  if (started) started(pid);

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
  // What the program wrote up to its exit; a process it left behind may write on, unread.
  for (Output& output : outputs) {
    output.read_new();
    if (output.error) return failure(output.error);
  }
  if (wait_error) return failure(wait_error);
  const std::string joined = outputs[0].text() + outputs[1].text();
  std::string text(trim_unicode_whitespace(joined));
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
  if (int e = spawn(path, args, env, -1, STDERR_FILENO, pid)) return e;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left to be reaped when this process ends.
  }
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
      struct stat info {};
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
  struct kinfo_proc info {};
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
