#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace halvern::testing {

/// What became of a call made under watch.
struct BoundedCall {
  enum class End { Returned, Blocked, GrewMemory, Crashed };
  End end = End::Crashed;
  std::string value;  // what the call returned, when it did
};

inline const char* to_string(BoundedCall::End end) {
  switch (end) {
    case BoundedCall::End::Returned:
      return "returned";
    case BoundedCall::End::Blocked:
      return "still blocked after the deadline";
    case BoundedCall::End::GrewMemory:
      return "grew its memory without bound";
    default:
      return "crashed";
  }
}

namespace detail {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace detail

/// Runs `call` in a forked child so that a call that blocks for good, or that reads without end,
/// ends the child instead of hanging or exhausting the test run. The deadline and the memory
/// bound only tell such a call from one that returns; neither is a speed or size target.
inline BoundedCall call_bounded(const std::function<std::string()>& call,
                                std::chrono::seconds deadline = std::chrono::seconds(20),
                                std::size_t growth = std::size_t{512} << 20) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::size_t start = detail::resident_bytes();
    std::thread([start, deadline, growth] {
      const auto end = std::chrono::steady_clock::now() + deadline;
      for (;;) {
        if (detail::resident_bytes() > start + growth) ::_exit(3);
        if (std::chrono::steady_clock::now() > end) ::_exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
    const std::string value = call();
    std::size_t done = 0;
    while (done < value.size()) {
      const ssize_t n = ::write(fds[1], value.data() + done, value.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  BoundedCall out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.value.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.end = BoundedCall::End::Returned;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    out.end = BoundedCall::End::Blocked;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    out.end = BoundedCall::End::GrewMemory;
  }
  return out;
}

}  // namespace halvern::testing
