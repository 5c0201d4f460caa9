/*
 * Carries signals out of their handler into the event loop: on_signal() writes the number as one
 * byte to a pipe, the socket notifier wakes the loop, and read_pipe() emits received() for each
 * byte. The pipe belongs to the whole process, and the handlers are installed only after its
 * reader exists.
 */
#include "tray/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace halvern::tray {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int pipe_fds[2] = {-1, -1};

void on_signal(int number) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a signal to act on; losing this one changes nothing.
  [[maybe_unused]] const ssize_t wrote = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

bool make_pipe() {
  if (::pipe(pipe_fds) != 0) return false;
  for (int fd : pipe_fds) {
    // Non-blocking at both ends: the handler must not stall on a full pipe, and read_pipe() needs
    // an error, not a wait, once it has drained it.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (pipe_fds[0] < 0 && !make_pipe()) return;
  notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::read_pipe);
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) {
    // A SIGHUP or SIGINT ignored from the start (nohup, a job started in the background) stays so.
    struct sigaction before = {};
    ::sigaction(number, nullptr, &before);
    if (number != SIGTERM && before.sa_handler == SIG_IGN) continue;
    ::sigaction(number, &action, nullptr);
  }
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  for (int number : kSignals) ::signal(number, SIG_DFL);
}

// Should raise() return, as it does while the signal is blocked, the exit status still tells which
// it was: 143 for SIGTERM (15).
void QuitSignals::end_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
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

}  // namespace halvern::tray
