#include "daemon/address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "daemon/text.h"

namespace halvern {
namespace {

// The whole file, or nothing when it cannot be read to its end (a directory fails at read()).
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string daemon_url() {
  try {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::string(DEFAULT_DAEMON_URL);
    const auto path = std::filesystem::path(home) / ".halvern" / "daemon.addr";
    const auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::string(DEFAULT_DAEMON_URL);
    const std::string_view url = trim_unicode_whitespace(*text);
    if (url.size() >= 7 && url.substr(0, 7) == "http://") return std::string(url);
  } catch (const std::exception&) {
    // Only allocation can fail here; the default address is the answer to every failure.
  }
  return std::string(DEFAULT_DAEMON_URL);
}

}  // namespace halvern
