#pragma once

#include <errno.h>
#include <signal.h>

namespace kelvo::platform::fs {

// Ignores SIGPIPE in the whole process from now on: a write to a pipe whose
// reader has gone then fails with EPIPE alone, and SigpipeHeld costs nothing.
// Children spawned through platform/process start with its default again.
void ignore_sigpipe();

// A write that fails with EPIPE on a pipe or FIFO whose reader has gone also
// raises SIGPIPE, which would end the process. While this lives, SIGPIPE is
// held back in this thread; the one such a write raised is discarded, so the
// write reports EPIPE alone. The holder reports each failed write's error.
// Once ignore_sigpipe has run there is nothing to hold.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  // A write failed with `error`; EPIPE raised a SIGPIPE to discard.
  void write_failed(int error) { raised_ = raised_ || error == EPIPE; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool holding_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace kelvo::platform::fs
