// Preloaded into a test's probe: ends the process with SIGKILL the moment a child of it exists,
// right after the call that made the child returns, as a crash or a kill at the worst instant
// would. Only in the program that KILL_AFTER_SPAWN_IN names, so that its children run unharmed.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool armed() {
  const char* who = std::getenv("KILL_AFTER_SPAWN_IN");
  return who != nullptr && std::strcmp(who, program_invocation_short_name) == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" pid_t fork() {
  static const auto real = next<pid_t (*)()>("fork");
  const pid_t pid = real();
  if (pid > 0 && armed()) ::kill(::getpid(), SIGKILL);
  return pid;
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const auto real =
      next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const[], char* const[])>("posix_spawn");
  const int result = real(pid, path, actions, attr, argv, envp);
  if (result == 0 && armed()) ::kill(::getpid(), SIGKILL);
  return result;
}
