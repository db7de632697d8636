/*
 * Computes a tag with a temporary key object and compares byte strings without stopping at the
 * first difference.
 */
#include "crypto/bindings/tls/tls_hmac.hpp"

#include <qiz-lc/mem.h>

namespace kelvo::crypto::bindings::tls_hmac {

HmacTag sign(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> message) {
  return HmacKey(algorithm, key).sign(message);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvo::crypto::bindings::tls_hmac
