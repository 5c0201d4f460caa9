#include "manage/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fd.h"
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

// A pipe whose ends are close-on-exec, so children started concurrently by other threads never
// inherit them. Ends landing on 0..2 (possible when the process runs with a standard stream
// closed) are moved up, so the child's dup2 actions cannot clobber one another.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 here: the flag is set right after, and POSIX_SPAWN_CLOEXEC_DEFAULT keeps our own
  // children from inheriting anything they were not given.
  if (::pipe(fds) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
    return errno;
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

// The child starts with an empty signal mask and the default SIGPIPE action: a worker thread's
// blocked signals or a library's ignored SIGPIPE would otherwise be inherited across exec.
int prepare(SpawnSetup& setup, int out_fd, int err_fd) {
  if (!setup.ok()) return ENOMEM;
  if (int e = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                                 O_RDONLY, 0))
    return e;
  if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), out_fd, STDOUT_FILENO)) return e;
  if (int e = ::posix_spawn_file_actions_adddup2(setup.actions(), err_fd, STDERR_FILENO)) return e;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int e = ::posix_spawnattr_setsigmask(setup.attr(), &none)) return e;
  if (int e = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults)) return e;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return ::posix_spawnattr_setflags(setup.attr(), flags);
}

// Reads both pipes together until both reach end of file, so a child that fills one pipe while
// we would be blocked on the other cannot stall. Returns 0 or an error number.
int drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  char buffer[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    Fd* ends[2] = {&out, &err};
    std::string* texts[2] = {&out_text, &err_text};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ends[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

int wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string os_error_text(int err) {
  char buffer[256] = {};
  return strerror_result(::strerror_r(err, buffer, sizeof buffer), buffer);
}

Outcome run_program(const std::string& path, const std::vector<std::string>& args) {
  Fd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write)) return failure(e);
  if (int e = make_pipe(err_read, err_write)) return failure(e);

  SpawnSetup setup;
  if (int e = prepare(setup, out_write.get(), err_write.get())) return failure(e);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int e =
          ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return failure(e);
  // Only the child may hold the write ends, or the reads below never see end of file.
  out_write.reset();
  err_write.reset();

  std::string out_bytes, err_bytes;
  const int read_error = drain(out_read, err_read, out_bytes, err_bytes);
  out_read.reset();
  err_read.reset();
  int status = 0;
  const int wait_error = wait_for(pid, status);
  if (read_error) return failure(read_error);
  if (wait_error) return failure(wait_error);

  const std::string joined = utf8_lossy(out_bytes) + utf8_lossy(err_bytes);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok, std::string(trim_unicode_whitespace(joined))};
}

}  // namespace halvern
