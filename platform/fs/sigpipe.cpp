#include "platform/fs/sigpipe.hpp"

#include <pthread.h>

#include <atomic>
#include <ctime>

namespace kelvo::platform::fs {

namespace {

// Set once SIGPIPE is ignored, which it then stays.
std::atomic<bool> sigpipe_ignored{false};

bool sigpipe_pending() {
  sigset_t set;
  return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) == 0) sigpipe_ignored.store(true, std::memory_order_release);
}

// Writes hold it one by one, so a hold that saw no EPIPE is kept to two
// system calls: when this thread did not hold SIGPIPE before, none can be
// pending for it (one would have been delivered), and there is nothing to
// ask about first; only a write that failed with EPIPE raised one.
SigpipeHeld::SigpipeHeld() {
  if (sigpipe_ignored.load(std::memory_order_acquire)) return;
  holding_ = true;
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  was_pending_ = sigismember(&previous_, SIGPIPE) == 1 && sigpipe_pending();
}

SigpipeHeld::~SigpipeHeld() {
  if (!holding_) return;
  if (raised_ && !was_pending_) {
    // Takes the one raised meanwhile, if any, without waiting.
    const timespec now{};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelvo::platform::fs
