#include "manage/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fd.h"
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

// Copies the bytes of `from` to the end of `out`. Returns 0 or an error number.
int copy_bytes(const std::filesystem::path& from, int out) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = write_all(out, buffer.data(), static_cast<std::size_t>(n))) return e;
  }
}

// The lock that lets one install, restart or upgrade run at a time, for this user's install
// target, across the tray and the window program (and any other copy of the app): an flock held
// by the process that runs the operation, as long as it runs. The command line never inherits it
// (close-on-exec): a daemon it starts would inherit it too, and hold it for good.
// Since the command line runs on when that process dies (a kill, a crash, a lost display), the
// file also names the command line ("<pid> <start mark>"), from its start until its end. Who
// takes the lock next and finds a command line named there still running refuses as busy, and
// once that command line has ended the lock is free again, whatever it left running.
class OperationLock {
 public:
  OperationLock() = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  // An operation that ends in this process clears the record before letting go.
  ~OperationLock() {
    if (fd_) (void)::ftruncate(fd_.get(), 0);
  }

  // Returns 0, EWOULDBLOCK when another operation runs, or an error number (ENOENT when the
  // directory does not exist).
  int take(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / LOCK_FILE_NAME;
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return errno;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    if (recorded_still_runs(fd.get())) return EWOULDBLOCK;
    fd_ = std::move(fd);
    return 0;
  }

  // Names the operation's command line, which runs as `pid`.
  void record(pid_t pid) {
    const std::optional<std::string> mark = running_process_mark(pid);
    if (!fd_ || !mark) return;
    const std::string line = std::to_string(pid) + " " + *mark + "\n";
    if (::ftruncate(fd_.get(), 0) == 0) (void)::pwrite(fd_.get(), line.data(), line.size(), 0);
  }

 private:
  // The record is read strictly: a pid, one space, the mark, an optional line end. Anything else
  // (an empty file, a file of an older version) names no command line.
  static bool recorded_still_runs(int fd) {
    char buffer[128];
    ssize_t n;
    do {
      n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return false;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    const std::string_view digits = text.substr(0, space);
    const std::string_view mark = text.substr(space + 1);
    if (mark.empty() || mark.find_first_of(" \n") != std::string_view::npos) return false;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 1) return false;
    return running_process_mark(pid) == mark;
  }

  Fd fd_;
};

Outcome lock_failure(int err, const std::filesystem::path& dir) {
  if (err == EWOULDBLOCK) return {false, std::string(BUSY_TEXT)};
  return {false, "lock " + shown(dir / LOCK_FILE_NAME) + ": " + os_error_text(err)};
}

// Removes the staging files that earlier installs left in `dir` when they were killed before the
// rename: regular files named halvern.new.XXXXXX (mkostemp's six characters), and halvern.new,
// which older versions of the app staged in. Called under the lock, so no live staging file of
// this version can be among them. Links and anything else are left alone; what cannot be removed
// stays, and the install goes on.
void remove_leftover_staging(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> leftovers;
  constexpr std::string_view stem = "halvern.new";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, stem.size()) != stem) continue;
    const std::string_view rest = name.substr(stem.size());
    if (rest.empty() || (rest.size() == 7 && rest[0] == '.')) leftovers.emplace_back(name);
  }
  for (const std::string& name : leftovers) {
    struct stat info{};
    if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Should the entry become a link in between, unlinkat removes the link, never what it names.
    if (S_ISREG(info.st_mode)) ::unlinkat(::dirfd(listing), name.c_str(), 0);
  }
  ::closedir(listing);
}

// Restart and upgrade: the installed command line with `args`, under the lock.
Outcome run_installed(const std::vector<std::string>& args, const Environment& env) {
  const std::optional<std::filesystem::path> target = install_target();
  if (!target) return {false, std::string(NO_HOME_TEXT)};
  OperationLock lock;
  const int e = lock.take(target->parent_path());
  // No directory, no binary; an install that creates both now must not overlap this run.
  if (e == ENOENT) return {false, not_installed_text(*target)};
  if (e) return lock_failure(e, target->parent_path());
  return daemon_cmd(args, env, [&lock](pid_t pid) { lock.record(pid); });
}

}  // namespace

Outcome install_daemon(std::optional<std::uint16_t> port, const Environment& env) {
  const std::optional<std::filesystem::path> carried = sidecar_path();
  if (!carried) return {false, "this build does not bundle the daemon"};
  const std::optional<std::filesystem::path> target = install_target();
  if (!target) return {false, std::string(NO_HOME_TEXT)};

  const std::filesystem::path dir = target->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {false, "create " + shown(dir) + ": " + os_error_text(ec.value())};
  OperationLock lock;
  if (int e = lock.take(dir)) return lock_failure(e, dir);
  remove_leftover_staging(dir);

  // A file of this run's own, so no other copy can ever write into it.
  std::string staging = (dir / "halvern.new.XXXXXX").native();
  Fd out(::mkostemp(staging.data(), O_CLOEXEC));
  if (!out) return {false, "copy to " + shown(staging) + ": " + os_error_text(errno)};
  const auto give_up = [&](Outcome outcome) {
    out.reset();
    ::unlink(staging.c_str());
    return outcome;
  };
  if (int e = copy_bytes(*carried, out.get())) {
    return give_up({false, "copy to " + shown(staging) + ": " + os_error_text(e)});
  }
  if (::fchmod(out.get(), 0755) != 0) {
    return give_up({false, "set mode of " + shown(staging) + ": " + os_error_text(errno)});
  }
  // On disk before the rename: after a power cut the target is the old binary or the whole new
  // one, never an empty file.
  if (::fsync(out.get()) != 0) {
    return give_up({false, "copy to " + shown(staging) + ": " + os_error_text(errno)});
  }
  if (::close(out.release()) != 0) {
    return give_up({false, "copy to " + shown(staging) + ": " + os_error_text(errno)});
  }
  if (::rename(staging.c_str(), target->c_str()) != 0) {
    return give_up({false, "install to " + shown(*target) + ": " + os_error_text(errno)});
  }

  std::vector<std::string> args = {"service", "install"};
  if (port) {
    args.push_back("--port");
    args.push_back(std::to_string(*port));
  }
  Outcome run = run_program(target->native(), args, env, RUN_TIME_LIMIT,
                            [&lock](pid_t pid) { lock.record(pid); });
  if (!run.ok) return run;
  return {true, "installed " + shown(*target) + " and started the service\n" + run.text};
}

Outcome restart_daemon(const Environment& env) {
  return run_installed({"service", "install"}, env);
}

Outcome upgrade_daemon(const Environment& env) { return run_installed({"upgrade"}, env); }

}  // namespace halvern
