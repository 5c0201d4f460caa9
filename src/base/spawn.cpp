#include "base/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/portable.h"
#include "base/threads.h"

namespace halvern {
namespace {

// What the child runs: everything it needs is laid out before the fork, so that between the fork
// and the exec it makes async-signal-safe calls only (another thread may have held a lock of the
// C library at the fork).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int streams[3];
  int bound;
  int gate = -1;     // read end: one byte "g" lets the child run its program
  int failure = -1;  // write end: the exec's error number, when it fails
  // The parent's ends of those pipes: the child closes its copies first, or it would keep its
  // own gate open and never see it close when the parent dies.
  int parent_ends[2] = {-1, -1};
};

// Every descriptor above the standard streams becomes close-on-exec: the child keeps the three
// streams alone, and any descriptor of ours it still needs before its exec stays usable till then.
void close_on_exec_above_standard(int bound) noexcept {
#if !HALVERN_PORTABLE && defined(__linux__) && defined(SYS_close_range) && \
    defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < bound; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Handlers of ours go back to the default action before the child lets signals in: a signal sent
// to it before its exec would otherwise run our handler there (and write to our quit pipe).
// SIGPIPE, which a program of ours may ignore, goes back to the default too; any other ignored
// signal stays ignored, as the person's nohup asked.
void default_signal_actions() noexcept {
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    struct sigaction now = {};
    if (::sigaction(number, nullptr, &now) != 0) continue;
    const bool handled = (now.sa_flags & SA_SIGINFO) != 0 ||
                         (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (handled || number == SIGPIPE) ::sigaction(number, &by_default, nullptr);
  }
}

void in_own_group() noexcept { ::setpgid(0, 0); }

void empty_signal_mask() noexcept {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void fail_in_child(const ChildPlan& plan, int error) noexcept {
  if (plan.failure >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(plan.failure, &error, sizeof error);
  }
  ::_exit(127);
}

// In the child, with every signal blocked since the fork.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  for (const int fd : plan.parent_ends) {
    if (fd >= 0) ::close(fd);
  }
  default_signal_actions();
  in_own_group();
  // Copies above the standard streams first, so that no dup2 below clobbers a source.
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    int fd = plan.streams[i];
    if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) fail_in_child(plan, errno);
    sources[i] = ::fcntl(fd, F_DUPFD, 3);
    if (sources[i] < 0) fail_in_child(plan, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) fail_in_child(plan, errno);
  }
  close_on_exec_above_standard(plan.bound);
  if (plan.gate >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = ::read(plan.gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    // Our process ended (or gave up) before it let the program run: it never runs.
    if (n != 1 || go != 'g') ::_exit(127);
  }
  empty_signal_mask();
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(plan, errno);
}

// argv as execve takes it: `name`, then `args`, then a null; pointing into both.
std::vector<char*> argv_of(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int write_byte(int fd, char byte) {
  for (;;) {
    if (::write(fd, &byte, 1) == 1) return 0;
    if (errno != EINTR) return errno;
  }
}

// How far a child looks for descriptors where the system cannot mark them all at once.
int descriptor_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (rlim_t{1} << 20))
    return 1 << 20;
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

int cloexec_pipe(int fds[2], bool nonblocking) {
#if !HALVERN_PORTABLE && defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0 ? 0 : errno;
#else
  // Until the flag is set a child forked by another thread may inherit these; every child of
  // ours marks what it inherited close-on-exec before its exec (start_child), so none keeps
  // them.
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 ||
        (nonblocking && ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0)) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return error;
    }
  }
  return 0;
#endif
}

int start_child(const ChildStart& start, pid_t& pid, const std::function<void(pid_t)>& before_run) {
  const std::vector<char*> argv = argv_of(start.path, start.args);
  const std::vector<char*> envp = start.env.envp();
  int failure_pipe[2];
  if (int e = cloexec_pipe(failure_pipe)) return e;
  Fd failure_read(failure_pipe[0]), failure_write(failure_pipe[1]);
  Fd gate_read, gate_write;
  if (before_run) {
    int gate_pipe[2];
    if (int e = cloexec_pipe(gate_pipe)) return e;
    gate_read.reset(gate_pipe[0]);
    gate_write.reset(gate_pipe[1]);
  }
  const ChildPlan plan{start.path.c_str(),  argv.data(),
                       envp.data(),         {start.input, start.output, start.error},
                       descriptor_bound(),  gate_read.get(),
                       failure_write.get(), {gate_write.get(), failure_read.get()}};

  // The child starts with every signal blocked and lets them in only once its handlers are the
  // defaults; this thread's own mask comes back right after the fork.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::fork();
  if (child == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return fork_error;
  gate_read.reset();
  failure_write.reset();

  if (before_run) {
    before_run(child);
    // Should that fail, the child reads no "g" and ends without running the program; its exit
    // is then reported below like a failed exec.
    (void)write_byte(gate_write.get(), 'g');
    gate_write.reset();
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(failure_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    wait_for_child(child);
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void reap_in_background(pid_t pid) {
  try {
    start_thread(wait_for_child, pid).detach();
  } catch (const std::system_error&) {
    // No thread to spare.
  }
}

int replace_process(const std::string& path, const std::vector<std::string>& argv,
                    const Environment& env) {
  const std::string& name = argv.empty() ? path : argv.front();
  const std::vector<std::string> rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const std::vector<char*> args = argv_of(name, rest);
  const std::vector<char*> envp = env.envp();
  ::execve(path.c_str(), args.data(), envp.data());
  return errno;
}

}  // namespace halvern
