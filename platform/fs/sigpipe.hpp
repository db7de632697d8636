#pragma once

#include <signal.h>

namespace kelvo::platform::fs {

// A write that fails with EPIPE on a pipe or FIFO whose reader has gone also
// raises SIGPIPE, which would end the process. While this lives, SIGPIPE is
// held back in this thread; one raised meanwhile is discarded, so the write
// reports EPIPE alone.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace kelvo::platform::fs
