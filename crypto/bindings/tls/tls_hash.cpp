/*
 * Starts a running hash in a heap object that the caller owns, or hashes one buffer in a single
 * call through a local context.
 */
#include "crypto/bindings/tls/tls_hash.hpp"

namespace kelvo::crypto::bindings::tls_hash {

std::unique_ptr<Context> start(const DigestAlgorithm& algorithm) {
  return std::make_unique<Context>(DigestContext(algorithm));
}

DigestOutput hash(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data) {
  DigestContext context(algorithm);
  context.update(data);
  return std::move(context).finish();
}

}  // namespace kelvo::crypto::bindings::tls_hash
