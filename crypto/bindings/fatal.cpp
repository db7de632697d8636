/*
 * Prints the message by its length, since a view needs no terminator, then aborts.
 */
#include "crypto/bindings/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvo::crypto::bindings {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace kelvo::crypto::bindings
