// RNDR through its system-register encoding, so no target option is needed.
// The register reads 0 (and sets Z) when it has no random number to give.
#if defined(__aarch64__)

#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/rndr.hpp"

int CRYPTO_rndr_multiple8_asm(uint8_t* out, size_t len) {
  if (len == 0) {
    return 0;
  }
  for (; len >= 8; len -= 8, out += 8) {
    uint64_t value;
    __asm__ volatile("mrs %0, s3_3_c2_c4_0" : "=r"(value) : : "cc");
    if (value == 0) {
      return 0;
    }
    std::memcpy(out, &value, sizeof value);
  }
  return 1;
}

int CRYPTO_rndr_multiple8(uint8_t* out, size_t len) {
  if (len == 0 || len % 8 != 0) {
    return 0;
  }
  return CRYPTO_rndr_multiple8_asm(out, len);
}

#endif  // __aarch64__
