// How the generator stops: an unrecoverable fault is a message on standard
// error, then abort; a request made while the process ends waits for its end,
// unless the exiting thread itself makes it.
#pragma once

namespace qiz::lc::rand {

[[noreturn]] void fail(const char* what);

// Marks the calling thread as the one running the process's exit handlers.
// Each exit-time handler of the generator calls it first.
void mark_exiting_thread();

// A request that no state may serve any more, the process ending. Any thread
// but the exiting one waits until the process is gone: ending the process
// from there would cut short the exit under way. The exiting thread itself
// fails with `what`, as its exit would otherwise wait for ever.
[[noreturn]] void refuse_late_request(const char* what);

// Fails with `what` unless `result` is 1.
inline void check(int result, const char* what) {
  if (result != 1) fail(what);
}

}  // namespace qiz::lc::rand
