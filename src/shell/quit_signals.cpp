#include "shell/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstddef>

#include "base/spawn.h"
#include "base/threads.h"

#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define HALVERN_THREAD_START_HOOK 1
#include <dlfcn.h>
#endif

namespace halvern::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int pipe_fds[2] = {-1, -1};

sigset_t quit_set() { return quit_signal_set(); }

void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a signal to act on; losing this one changes nothing.
  [[maybe_unused]] const ssize_t wrote = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

bool make_pipe() {
  int fds[2];
  if (cloexec_pipe(fds, /*nonblocking=*/true) != 0) return false;
  pipe_fds[0] = fds[0];
  pipe_fds[1] = fds[1];
  return true;
}

// What an instance before this one left unread belongs to nobody now.
void drain_pipe() {
  unsigned char numbers[16];
  while (::read(pipe_fds[0], numbers, sizeof numbers) > 0) {
  }
}

}  // namespace

#ifdef HALVERN_THREAD_START_HOOK
// Qt and the web engine start threads of their own, from the UI thread too, at any time (a thread
// pool growing, a D-Bus worker). A thread starts with the mask of the thread that starts it, so
// each would take the quit signals from the UI thread's mask. Both programs define
// pthread_create themselves, which every library's call reaches before the C library's: it
// starts the thread under QuitSignalsBlocked, as start_thread does. So no thread but the UI
// thread ever has the quit signals unblocked, from its first instruction on.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (create == nullptr) return EAGAIN;
  const QuitSignalsBlocked blocked;
  return create(thread, attr, routine, arg);
}
#endif

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  const sigset_t set = quit_set();
  if (pipe_fds[0] < 0 && !make_pipe()) {
    // No handler then: the signals end the program as they would without one.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  drain_pipe();
  notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::read_pipe);
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    const int number = kSignals[i];
    if (::sigaction(number, nullptr, &before_[i]) != 0) continue;
    // A SIGHUP or SIGINT ignored from the start (nohup, a job started in the background) stays so.
    if (number != SIGTERM && before_[i].sa_handler == SIG_IGN) continue;
    handled_[i] = ::sigaction(number, &action, nullptr) == 0;
  }
  // Only now: a signal held pending (by block_here, or across the execve that started this
  // program) is delivered to the handler, not to the default action.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitSignals::~QuitSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (handled_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
  }
}

void QuitSignals::end_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void QuitSignals::block_here() {
  const sigset_t set = quit_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool QuitSignals::waiting() {
  if (pipe_fds[0] < 0) return false;
  pollfd ready = {pipe_fds[0], POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void QuitSignals::read_pipe() {
  unsigned char numbers[16];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], numbers, sizeof numbers);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) emit received(numbers[i]);
  }
}

}  // namespace halvern::shell
