// How the generator stops: an unrecoverable fault is a message on standard
// error, then abort; a request made while the process ends waits for its end.
#pragma once

namespace qiz::lc::rand {

[[noreturn]] void fail(const char* what);

// Blocks the calling thread until the process is gone: after the exit-time
// wipe no state may serve it, and ending the process from here would cut
// short the exit already under way.
[[noreturn]] void wait_for_process_end();

// Fails with `what` unless `result` is 1.
inline void check(int result, const char* what) {
  if (result != 1) fail(what);
}

}  // namespace qiz::lc::rand
