#include "crypto/bindings/rand.hpp"

#include <qiz-lc/rand.h>

#include "crypto/bindings/fatal.hpp"

namespace kelvo::crypto::bindings::rand {

std::expected<void, Unspecified> fill(std::span<std::uint8_t> dest) {
  if (RAND_bytes(dest.data(), dest.size()) != 1) {
    return std::unexpected(Unspecified{});
  }
  return {};
}

void prepare() {
  if (RAND_prepare() != 1) {
    fatal("unexpected failure of the crypto library: RAND_prepare");
  }
}

}  // namespace kelvo::crypto::bindings::rand
