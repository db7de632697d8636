/*
 * Reports a broken invariant on stderr with its file and line, then aborts.
 */
#include "crypto/qiz-lc/crypto/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace qiz::lc {

void assertion_failed(const char* text, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, text);
  std::abort();
}

}  // namespace qiz::lc
