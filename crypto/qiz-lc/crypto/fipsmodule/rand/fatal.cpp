#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qiz::lc::rand {

void fail(const char* what) {
  std::fprintf(stderr, "random generator: %s\n", what);
  std::abort();
}

void wait_for_process_end() {
  for (;;) {
    ::pause();  // only a signal handler's return wakes it
  }
}

}  // namespace qiz::lc::rand
