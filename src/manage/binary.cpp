/*
 * Finds the programs that sit beside the running executable and the daemon installed under the
 * user's home, and runs the latter. The lookups beside the executable start from executable_path,
 * whose result has its links resolved, so a link to the tray in another directory still leads to
 * the real one. Nothing is cached, and a path that cannot be worked out comes back as nothing.
 * daemon_cmd turns a missing target into a failed Outcome before it starts a program.
 */
#include "manage/binary.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "base/home.h"
#include "base/portable.h"
#include "base/utf8.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#elif HALVERN_PORTABLE && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace halvern {
namespace {

// Links followed; an entry that cannot be looked at counts as missing.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> resolve_launched_path(const std::filesystem::path& launched) {
  // With a null second argument realpath allocates the result with malloc, so the holder releases
  // it with free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(launched.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// On Linux the kernel reports the path with its links resolved: /usr/bin/halvern-tray reads as
// the file it points to. macOS reports the path as launched, and the portable test build takes
// that path on Linux from the execve's own argument.
std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // This call has no buffer to fill; it stores the needed size in `size`, and the second call
  // copies the path.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // Cuts the string at the first NUL, as the reported size covers the terminator too.
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  return resolve_launched_path(buffer);
#elif HALVERN_PORTABLE && defined(__linux__)
  // getauxval gives 0 when the entry is absent, which becomes the null pointer tested next.
  const auto* launched = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (launched == nullptr) return std::nullopt;
  return resolve_launched_path(launched);
#else
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Anything else would make the programs' locations relative to the working directory.
  if (!path.is_absolute() || !path.has_parent_path()) return std::nullopt;
  return path;
#endif
}

std::filesystem::path carried_daemon_path(const std::filesystem::path& exe) {
  return exe.parent_path() / CARRIED_DAEMON_NAME;
}

std::filesystem::path window_program_path(const std::filesystem::path& exe) {
  return exe.parent_path() / WINDOW_PROGRAM_NAME;
}

std::optional<std::filesystem::path> sidecar_path() {
  const std::optional<std::filesystem::path> exe = executable_path();
  if (!exe) return std::nullopt;
  std::filesystem::path candidate = carried_daemon_path(*exe);
  if (!entry_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> window_program() {
  const std::optional<std::filesystem::path> exe = executable_path();
  if (!exe) return std::nullopt;
  std::filesystem::path candidate = window_program_path(*exe);
  std::error_code ec;
  // Both checks are needed: on a directory the execute permission means it may be searched, so
  // access alone would let one through.
  if (!std::filesystem::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0)
    return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> install_target() {
  const std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  // Only builds the path; whether a file is there is left to the callers.
  return *home / ".local" / "bin" / "halvern";
}

std::string not_installed_text(const std::filesystem::path& target) {
  return utf8_lossy(target.native()) + " is not installed";
}

Outcome daemon_cmd(const std::vector<std::string>& args, const Environment& env,
                   const std::function<void(pid_t)>& started) {
  const std::optional<std::filesystem::path> target = install_target();
  if (!target) return {false, std::string(NO_HOME_TEXT)};
  if (!entry_exists(*target)) return {false, not_installed_text(*target)};
  return run_program(target->native(), args, env, RUN_TIME_LIMIT, started);
}

}  // namespace halvern
