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

SigpipeHeld::SigpipeHeld() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  was_pending_ = sigpipe_pending();
}

SigpipeHeld::~SigpipeHeld() {
  if (!was_pending_ && sigpipe_pending()) {
    const timespec now{};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelvo::platform::fs
