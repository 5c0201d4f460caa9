#include "tray/window_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threads.h"

namespace halvern::tray {
namespace {

// A window gone before it read what we wrote must not end this process: the write fails with
// EPIPE instead. What we start gets the default action back (start_child).
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now = {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return;
    now.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &now, nullptr);
  });
}

int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

// The reaper: waits for `pid` to end without reaping it, then closes `ended`, which makes the
// other end readable.
void tell_when_ended(pid_t pid, int ended) {
  siginfo_t info = {};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::close(ended);
}

}  // namespace

WindowProcess::WindowProcess(QObject* parent) : QObject(parent) {}

WindowProcess::~WindowProcess() {
  if (pid_ <= 0) return;
  blockSignals(true);
  kill();
  if (!wait_for_end(2000)) reap_in_background(pid_);
}

int WindowProcess::start(ChildStart start) {
  ignore_broken_pipes();
  int in[2], out[2], ended[2];
  if (int e = cloexec_pipe(in)) return e;
  Fd in_read(in[0]), in_write(in[1]);
  if (int e = cloexec_pipe(out)) return e;
  Fd out_read(out[0]), out_write(out[1]);
  // The reaper only closes its end, so both ends may be non-blocking.
  if (int e = cloexec_pipe(ended, /*nonblocking=*/true)) return e;
  Fd ended_read(ended[0]), ended_write(ended[1]);
  // Of the others our ends alone: the child reads and writes its own as a program expects,
  // blocking.
  for (const int fd : {in_write.get(), out_read.get()}) {
    if (int e = set_nonblocking(fd)) return e;
  }
  // The child's ends close here on return: its output then ends when its own copies do.
  start.input = in_read.get();
  start.output = out_write.get();
  pid_t pid = 0;
  if (int e = start_child(start, pid)) return e;
  try {
    std::thread reaper = start_thread(tell_when_ended, pid, ended_write.get());
    (void)ended_write.release();  // the reaper's now
    reaper.detach();
  } catch (const std::system_error& error) {
    ::kill(pid, SIGKILL);
    wait_for_child(pid);
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  }
  pid_ = pid;
  input_ = std::move(in_write);
  output_ = std::move(out_read);
  ended_ = std::move(ended_read);
  output_notifier_ = new QSocketNotifier(output_.get(), QSocketNotifier::Read, this);
  connect(output_notifier_, &QSocketNotifier::activated, this, &WindowProcess::read_output);
  input_notifier_ = new QSocketNotifier(input_.get(), QSocketNotifier::Write, this);
  input_notifier_->setEnabled(false);
  connect(input_notifier_, &QSocketNotifier::activated, this, &WindowProcess::flush_input);
  ended_notifier_ = new QSocketNotifier(ended_.get(), QSocketNotifier::Read, this);
  connect(ended_notifier_, &QSocketNotifier::activated, this, &WindowProcess::reap);
  return 0;
}

void WindowProcess::write(std::string_view bytes) {
  if (!input_ || close_input_when_sent_) return;
  unsent_.append(bytes);
  if (!input_notifier_->isEnabled()) flush_input();
}

void WindowProcess::close_input() {
  if (!input_) return;
  close_input_when_sent_ = true;
  if (!input_notifier_->isEnabled()) flush_input();
}

void WindowProcess::flush_input() {
  while (!unsent_.empty()) {
    const ssize_t n = ::write(input_.get(), unsent_.data(), unsent_.size());
    if (n > 0) {
      unsent_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      input_notifier_->setEnabled(true);
      return;
    } else {
      // It closed its input, or has gone: what it did not read is of no use to it now.
      unsent_.clear();
      close_input_when_sent_ = true;
    }
  }
  input_notifier_->setEnabled(false);
  if (close_input_when_sent_) input_.reset();
}

void WindowProcess::read_output() {
  char chunk[4096];
  while (output_) {
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n > 0) {
      emit output(QByteArray(chunk, static_cast<qsizetype>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // Its output has ended (and with it every copy of its write end).
      output_notifier_->setEnabled(false);
      output_.reset();
    }
  }
}

void WindowProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool WindowProcess::wait_for_end(int ms) {
  if (pid_ <= 0) return true;
  if (close_input_when_sent_ && input_) {
    // Nobody will wait for the rest to go: the end of its input is what it needs now.
    unsent_.clear();
    flush_input();
  }
  QElapsedTimer waited;
  waited.start();
  pollfd ended = {ended_.get(), POLLIN, 0};
  for (;;) {
    const qint64 left = std::max<qint64>(0, ms - waited.elapsed());
    const int n = ::poll(&ended, 1, static_cast<int>(left));
    if (n > 0) break;
    if (n == 0 || errno != EINTR) return false;
  }
  reap();
  return pid_ <= 0;
}

void WindowProcess::reap() {
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return;  // the reaper speaks only once it has ended
  pid_ = -1;
  ended_notifier_->setEnabled(false);
  ended_.reset();
  // All it wrote is in the pipe by now; it goes out before the end is reported.
  read_output();
  input_notifier_->setEnabled(false);
  unsent_.clear();
  input_.reset();
  int code = 0;
  bool by_signal = false;
  if (reaped < 0) {
    code = -1;  // reaped by someone else: its status is lost
  } else if (WIFSIGNALED(status)) {
    code = WTERMSIG(status);
    by_signal = true;
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  }
  emit finished(code, by_signal);
}

}  // namespace halvern::tray
