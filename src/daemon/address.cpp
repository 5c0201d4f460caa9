#include "daemon/address.h"

#include <filesystem>
#include <optional>

#include "base/file_read.h"
#include "base/home.h"
#include "base/utf8.h"

namespace halvern {

std::string daemon_url() {
  try {
    const std::optional<std::filesystem::path> home = home_dir();
    if (!home) return std::string(DEFAULT_DAEMON_URL);
    const auto path = *home / ".halvern" / "daemon.addr";
    const auto text = read_small_file(path);
    if (!text || !is_valid_utf8(*text)) return std::string(DEFAULT_DAEMON_URL);
    const std::string_view url = trim_unicode_whitespace(*text);
    if (url.size() >= 7 && url.substr(0, 7) == "http://") return std::string(url);
  } catch (const std::exception&) {
    // Only allocation can fail here; the default address is the answer to every failure.
  }
  return std::string(DEFAULT_DAEMON_URL);
}

}  // namespace halvern
