#include "crypto/bindings/rand.hpp"

#include <qiz-lc/rand.h>

namespace kelvo::crypto::bindings::rand {

std::expected<void, Unspecified> fill(std::span<std::uint8_t> dest) {
  if (RAND_bytes(dest.data(), dest.size()) != 1) {
    return std::unexpected(Unspecified{});
  }
  return {};
}

}  // namespace kelvo::crypto::bindings::rand
