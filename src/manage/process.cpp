#include "manage/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "base/portable.h"
#include "base/utf8.h"

extern char** environ;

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

// A pipe whose ends are close-on-exec, so children started concurrently by other threads never
// inherit them. Ends landing on 0..2 (possible when the process runs with a standard stream
// closed) are moved up, so the child's dup2 actions cannot clobber one another.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if HALVERN_PORTABLE
  // No pipe2 on macOS: the flag is set right after, and until then no child of ours starts
  // (descriptor_guard, or POSIX_SPAWN_CLOEXEC_DEFAULT on macOS).
  {
    const std::scoped_lock guard(descriptor_guard());
    if (::pipe(fds) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
      return errno;
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
#endif
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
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
// reaches the app alone, which lets the command line finish.
int prepare(SpawnSetup& setup, int out_fd, int err_fd) {
  if (!setup.ok()) return ENOMEM;
  if (int e = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                                 O_RDONLY, 0))
    return e;
  if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), out_fd, STDOUT_FILENO)) return e;
  if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), err_fd, STDERR_FILENO)) return e;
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

// One output pipe and what has been kept of it.
struct Stream {
  Fd fd;
  std::string kept;
  bool cut = false;
  int error = 0;

  // Reads what is ready: up to OUTPUT_CAP is kept, the rest dropped; end of file or an error
  // closes the pipe (the error is reported once the child is gone).
  void read_ready() {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t take = std::min(got, OUTPUT_CAP - kept.size());
      kept.append(buffer, take);
      if (take < got) cut = true;
    } else if (n == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      error = errno;
      fd.reset();
    }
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
// After the exit, how long output already on its way is still read; a process the program left
// behind may keep the pipes open for good.
constexpr std::chrono::milliseconds kDrain{200};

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

// Reads both pipes while waiting for the child to exit, until `until`. True once the child is
// reaped (`status` set) or cannot be waited for (`wait_error` set).
bool wait_reading(pid_t pid, const Fd& notice, Stream (&streams)[2], Clock::time_point until,
                  int& status, int& wait_error) {
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) {
      wait_error = errno;
      return true;
    }
    if (Clock::now() >= until) return false;
    pollfd fds[3] = {{streams[0].fd.get(), POLLIN, 0},
                     {streams[1].fd.get(), POLLIN, 0},
                     {notice.get(), POLLIN, 0}};
    const auto cap = notice ? std::chrono::milliseconds(std::chrono::hours(1)) : kExitCheck;
    if (::poll(fds, 3, poll_timeout(until, cap)) < 0) {
      if (errno == EINTR) continue;
      // poll only fails for want of memory; looking at the exit again soon still works.
      std::this_thread::sleep_for(kExitCheck);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) streams[i].read_ready();
    }
  }
}

// Reads what is left in the pipes for at most kDrain, then lets go of them, even while a
// process left behind keeps writing.
void drain(Stream (&streams)[2]) {
  const Clock::time_point until = Clock::now() + kDrain;
  while ((streams[0].fd || streams[1].fd) && Clock::now() < until) {
    pollfd fds[2] = {{streams[0].fd.get(), POLLIN, 0}, {streams[1].fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout(until, kDrain));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) streams[i].read_ready();
    }
  }
  streams[0].fd.reset();
  streams[1].fd.reset();
}

// Signals the program's process group: what it started for this run (a shell pipeline, a
// download helper) ends with it instead of running on with nobody waiting, and since it is not in
// the terminal's group nothing else would end it. A daemon it started for good has left the group
// (setsid), as daemons do. The group is named by the child's PID, which cannot be reused while the
// child is not reaped; a program that moved itself to another group is signalled alone.
void signal_program(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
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
                    std::chrono::milliseconds time_limit) {
  Fd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write)) return failure(e);
  if (int e = make_pipe(err_read, err_write)) return failure(e);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  {
#ifdef HALVERN_CLOSE_LISTED
    const std::scoped_lock guard(descriptor_guard());
#endif
    SpawnSetup setup;
    if (int e = prepare(setup, out_write.get(), err_write.get())) return failure(e);
    if (int e =
            ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
      return failure(e);
  }
  // Only the child may hold the write ends, or the pipes never reach end of file.
  out_write.reset();
  err_write.reset();

  // The child's exit ends the wait, not the pipes' end of file: a process it leaves behind may
  // hold them open for as long as it runs.
  const Fd notice = exit_notice(pid);
  Stream streams[2];
  streams[0].fd = std::move(out_read);
  streams[1].fd = std::move(err_read);
  int status = 0;
  int wait_error = 0;
  bool timed_out = false;
  if (!wait_reading(pid, notice, streams, Clock::now() + time_limit, status, wait_error)) {
    timed_out = true;
    signal_program(pid, SIGTERM);
    if (!wait_reading(pid, notice, streams, Clock::now() + kGrace, status, wait_error)) {
      signal_program(pid, SIGKILL);
      wait_reading(pid, notice, streams, Clock::time_point::max(), status, wait_error);
    }
  }
  drain(streams);

  for (const Stream& stream : streams) {
    if (stream.error) return failure(stream.error);
  }
  if (wait_error) return failure(wait_error);
  const std::string joined = streams[0].text() + streams[1].text();
  std::string text(trim_unicode_whitespace(joined));
  if (timed_out) {
    if (!text.empty()) text += "\n";
    text += command_text(path, args) + " did not finish within " + limit_text(time_limit);
    return {false, std::move(text)};
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok, std::move(text)};
}

}  // namespace halvern
