// The TLS 1.2 pseudorandom function (RFC 5246, section 5) for the rest of
// the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/secret.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

// A secret and the digest of the PRF. The secret copy, and each derivation's
// temporary output, come from the memory resource and are wiped before they
// go back to it.
class Tls12Prf {
 public:
  // An empty secret is Unspecified.
  static std::expected<Tls12Prf, Unspecified> create(
      const DigestAlgorithm& algorithm, std::span<const std::uint8_t> secret,
      std::pmr::memory_resource* resource = std::pmr::new_delete_resource());

  // Fills out with PRF(secret, label, seed); an empty out, or a failure of
  // the library, is Unspecified.
  std::expected<void, Unspecified> derive(std::span<const std::uint8_t> label, std::span<const std::uint8_t> seed,
                                          std::span<std::uint8_t> out) const;

 private:
  Tls12Prf(const DigestAlgorithm& algorithm, SecretBytes secret) : algorithm_(&algorithm), secret_(std::move(secret)) {}

  const DigestAlgorithm* algorithm_;
  SecretBytes secret_;
};

}  // namespace kelvo::crypto::bindings
