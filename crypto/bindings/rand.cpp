#include "crypto/bindings/rand.hpp"

#include <qiz-lc/mem.h>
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
  // The thread's first request seeds the process-wide generator; its byte is wiped unused.
  std::uint8_t discarded = 0;
  if (RAND_bytes(&discarded, 1) != 1) {
    fatal("unexpected failure of the crypto library: RAND_bytes");
  }
  OPENSSL_cleanse(&discarded, sizeof discarded);
}

}  // namespace kelvo::crypto::bindings::rand
