#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace qiz::lc::rand {

void fail(const char* what) {
  std::fprintf(stderr, "random generator: %s\n", what);
  std::abort();
}

}  // namespace qiz::lc::rand
