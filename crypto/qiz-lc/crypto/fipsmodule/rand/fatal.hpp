// The generator's unrecoverable faults: a message on standard error, then abort.
#pragma once

namespace qiz::lc::rand {

[[noreturn]] void fail(const char* what);

// Fails with `what` unless `result` is 1.
inline void check(int result, const char* what) {
  if (result != 1) fail(what);
}

}  // namespace qiz::lc::rand
