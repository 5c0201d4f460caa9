#include "manage/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "manage/binary.h"

namespace halvern {
namespace {

std::string shown(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies the bytes of `from` into `to`, creating or truncating it. Returns 0 or an error number.
int copy_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int result = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    if ((result = write_all(out, buffer.data(), static_cast<std::size_t>(n))) != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace

Outcome install_daemon(std::optional<std::uint16_t> port) {
  const std::optional<std::filesystem::path> carried = sidecar_path();
  if (!carried) return {false, "this build does not bundle the daemon"};

  const std::filesystem::path target = install_target();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return {false, os_error_text(ec.value())};

  std::filesystem::path staging = target;
  staging += ".new";
  if (int e = copy_bytes(*carried, staging)) {
    return {false, "copy to " + shown(staging) + ": " + os_error_text(e)};
  }
  if (::chmod(staging.c_str(), 0755) != 0) {
    const int e = errno;
    ::unlink(staging.c_str());
    return {false, os_error_text(e)};
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(staging.c_str());
    return {false, "install to " + shown(target) + ": " + os_error_text(e)};
  }

  std::vector<std::string> args = {"service", "install"};
  if (port) {
    args.push_back("--port");
    args.push_back(std::to_string(*port));
  }
  Outcome run = run_program(target.native(), args);
  if (!run.ok) return run;
  return {true, "installed " + shown(target) + " and started the service\n" + run.text};
}

Outcome restart_daemon() { return daemon_cmd({"service", "install"}); }

Outcome upgrade_daemon() { return daemon_cmd({"upgrade"}); }

}  // namespace halvern
