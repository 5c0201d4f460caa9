/*
 * Lets the running tray notice that its program file was swapped, and start again in place.
 * ProgramFile remembers a device and inode, which replaced() compares with what the path names
 * now. restart_as() packs the reason into RESTART_VARIABLE, and take() unpacks it after the
 * restart. The words in both must match, since take() passes over one it does not know.
 */
#include "tray/restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/environment.h"
#include "base/spawn.h"
#include "manage/binary.h"

namespace halvern::tray {

std::optional<ProgramFile> ProgramFile::of_this_process() {
  const std::optional<std::filesystem::path> path = executable_path();
  if (!path) return std::nullopt;
  struct stat file = {};
#ifdef __linux__
  // Through the kernel's own link, so a file replaced in between cannot be taken for it.
  if (::stat("/proc/self/exe", &file) != 0) return std::nullopt;
#else
  if (::stat(path->c_str(), &file) != 0) return std::nullopt;
#endif
  return ProgramFile(*path, file.st_dev, file.st_ino);
}

ProgramFile::ProgramFile(std::filesystem::path path, dev_t device, ino_t inode)
    : path_(std::move(path)), device_(device), inode_(inode) {}

bool ProgramFile::replaced() const {
  struct stat now = {};
  if (::stat(path_.c_str(), &now) != 0) return true;
  // Both are compared because an inode number is unique only within its device.
  return now.st_dev != device_ || now.st_ino != inode_;
}

RestartReason RestartReason::take() {
  RestartReason reason;
  if (const char* value = std::getenv(RESTART_VARIABLE)) {
    // Set even when the value is empty: a restart without a listed reason still counts.
    reason.restarted = true;
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view word = rest.substr(0, comma);
      reason.open = reason.open || word == "open";
      reason.protocol = reason.protocol || word == "protocol";
      reason.name = reason.name || word == "name";
      // "open,name" gives "open", then "name"; with no comma left, the empty rest ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  ::unsetenv(RESTART_VARIABLE);
  return reason;
}

int restart_as(const std::filesystem::path& program, const std::vector<std::string>& args,
               RestartReason reason) {
  std::string value;
  for (const auto& [given, word] :
       {std::pair{reason.open, "open"}, std::pair{reason.protocol, "protocol"},
        std::pair{reason.name, "name"}}) {
    if (!given) continue;
    if (!value.empty()) value += ',';
    value += word;
  }
  // The person's environment is this process's own less the variable, removed at start.
  Environment env = person_environment();
  env.set(RESTART_VARIABLE, value);
  return replace_process(program.native(), args, env);
}

}  // namespace halvern::tray
