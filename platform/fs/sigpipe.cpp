#include "platform/fs/sigpipe.hpp"

#include <pthread.h>

#include <ctime>

namespace kelvo::platform::fs {

namespace {

bool sigpipe_pending() {
  sigset_t set;
  return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}

}  // namespace

// Writes hold it one by one, so a hold that saw no EPIPE is kept to two
// system calls: when this thread did not hold SIGPIPE before, none can be
// pending for it (one would have been delivered), and there is nothing to
// ask about first; only a write that failed with EPIPE raised one.
SigpipeHeld::SigpipeHeld() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  was_pending_ = sigismember(&previous_, SIGPIPE) == 1 && sigpipe_pending();
}

SigpipeHeld::~SigpipeHeld() {
  if (raised_ && !was_pending_) {
    // Takes the one raised meanwhile, if any, without waiting.
    const timespec now{};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelvo::platform::fs
