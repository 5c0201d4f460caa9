#include "manage/binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "daemon/text.h"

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
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// One version field: an optional single "+", then one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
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

std::optional<Semver> parse_semver(std::string_view text) {
  // Bytes that are not UTF-8 could never be part of a readable version, and trimming needs
  // well-formed text, so such input reads as nothing.
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode_whitespace(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);

  Semver version{};
  std::size_t index = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (index == version.size()) return std::nullopt;
    const std::optional<std::uint64_t> field = parse_field(text.substr(0, dot));
    if (!field) return std::nullopt;
    version[index++] = *field;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != version.size()) return std::nullopt;
  return version;
}

bool daemon_too_old(std::optional<std::string_view> version) {
  if (!version) return false;
  const std::optional<Semver> found = parse_semver(*version);
  const std::optional<Semver> oldest = parse_semver(MIN_DAEMON);
  if (!found || !oldest) return false;
  return *found < *oldest;
}

}  // namespace halvern
