#include "manage/binary.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/utf8.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace halvern {
namespace {

// The running executable's path as the system reports it, without making it canonical.
std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  return std::filesystem::path(buffer);
#else
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

// Links followed; an entry that cannot be looked at counts as missing.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> sidecar_path() {
  const std::optional<std::filesystem::path> executable = executable_path();
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  std::filesystem::path candidate = executable->parent_path() / "halvern";
  if (!entry_exists(candidate)) return std::nullopt;
  return candidate;
}

std::filesystem::path install_target() {
  const char* home = std::getenv("HOME");
  std::filesystem::path target =
      home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
  return target / ".local" / "bin" / "halvern";
}

Outcome daemon_cmd(const std::vector<std::string>& args) {
  const std::filesystem::path target = install_target();
  if (!entry_exists(target)) return {false, utf8_lossy(target.native()) + " is not installed"};
  return run_program(target.native(), args);
}

}  // namespace halvern
