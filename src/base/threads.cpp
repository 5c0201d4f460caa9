/*
 * Adds the quit signals to the calling thread's mask, keeping the old mask for the destructor.
 */
#include "base/threads.h"

#include <pthread.h>

namespace halvern {

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, number);
  return set;
}

QuitSignalsBlocked::QuitSignalsBlocked() {
  const sigset_t set = quit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &before_);
}

// SIG_SETMASK rather than SIG_UNBLOCK: a signal that was blocked beforehand stays blocked.
QuitSignalsBlocked::~QuitSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace halvern
