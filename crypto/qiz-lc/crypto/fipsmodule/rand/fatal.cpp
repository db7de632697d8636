#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qiz::lc::rand {

namespace {

// Written and read by its own thread only.
constinit thread_local bool runs_exit_handlers = false;

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "random generator: %s\n", what);
  std::abort();
}

void mark_exiting_thread() { runs_exit_handlers = true; }

void refuse_late_request(const char* what) {
  if (runs_exit_handlers) {
    fail(what);
  }
  for (;;) {
    ::pause();  // only a signal handler's return wakes it
  }
}

}  // namespace qiz::lc::rand
