#include "manage/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

// Takes the lock that lets one install, restart or upgrade run at a time, for this user's
// install target, across the tray and the window program (and any other copy of the app). It is
// held as long as `held` stays open and goes with the process; the command line never inherits
// it (close-on-exec). Returns 0, EWOULDBLOCK when another operation holds it, or an error number
// (ENOENT when the directory does not exist).
int lock_operations(const std::filesystem::path& dir, Fd& held) {
  const std::filesystem::path file = dir / LOCK_FILE_NAME;
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return errno;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  held = std::move(fd);
  return 0;
}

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
    struct stat info {};
    if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Should the entry become a link in between, unlinkat removes the link, never what it names.
    if (S_ISREG(info.st_mode)) ::unlinkat(::dirfd(listing), name.c_str(), 0);
  }
  ::closedir(listing);
}

// Restart and upgrade: the installed command line with `args`, under the lock.
Outcome run_installed(const std::vector<std::string>& args) {
  const std::optional<std::filesystem::path> target = install_target();
  if (!target) return {false, std::string(NO_HOME_TEXT)};
  Fd lock;
  const int e = lock_operations(target->parent_path(), lock);
  // No directory, no binary; an install that creates both now must not overlap this run.
  if (e == ENOENT) return {false, not_installed_text(*target)};
  if (e) return lock_failure(e, target->parent_path());
  return daemon_cmd(args);
}

}  // namespace

Outcome install_daemon(std::optional<std::uint16_t> port) {
  const std::optional<std::filesystem::path> carried = sidecar_path();
  if (!carried) return {false, "this build does not bundle the daemon"};
  const std::optional<std::filesystem::path> target = install_target();
  if (!target) return {false, std::string(NO_HOME_TEXT)};

  const std::filesystem::path dir = target->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {false, "create " + shown(dir) + ": " + os_error_text(ec.value())};
  Fd lock;
  if (int e = lock_operations(dir, lock)) return lock_failure(e, dir);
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
  Outcome run = run_program(target->native(), args);
  if (!run.ok) return run;
  return {true, "installed " + shown(*target) + " and started the service\n" + run.text};
}

Outcome restart_daemon() { return run_installed({"service", "install"}); }

Outcome upgrade_daemon() { return run_installed({"upgrade"}); }

}  // namespace halvern
