/*
 * Prints the message and aborts; the explicit length lets message lack a terminating zero.
 */
#include "sdk/qiz-forgix-types/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace qiz::forgix::types {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace qiz::forgix::types
