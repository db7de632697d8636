/*
 * Derives TLS 1.2 key material from a stored secret. Creation copies the secret into a
 * SecretBytes, and each derivation runs the library's PRF over that copy, handing the result to
 * the caller only once it has succeeded.
 */
#include "crypto/bindings/tls12_prf.hpp"

#include <algorithm>

#include <qiz-lc/tls_prf.h>

namespace kelvo::crypto::bindings {

std::expected<Tls12Prf, Unspecified> Tls12Prf::create(const DigestAlgorithm& algorithm,
                                                      std::span<const std::uint8_t> secret,
                                                      std::pmr::memory_resource* resource) {
  if (secret.empty()) {
    return std::unexpected(Unspecified{});
  }
  return Tls12Prf(algorithm, SecretBytes(secret, resource));
}

std::expected<void, Unspecified> Tls12Prf::derive(std::span<const std::uint8_t> label,
                                                  std::span<const std::uint8_t> seed,
                                                  std::span<std::uint8_t> out) const {
  if (out.empty()) {
    return std::unexpected(Unspecified{});
  }
  // Writing to a temporary first leaves out untouched when the library call fails.
  SecretBytes derived(secret_.resource());
  derived.resize(out.size());
  const auto secret = secret_.bytes();
  // The library takes two seeds; the whole seed goes in as the first, and null with length 0
  // stands for no second one.
  if (CRYPTO_tls1_prf(digest::evp_md_for(*algorithm_), derived.bytes().data(), derived.size(), secret.data(),
                      secret.size(), label.data(), label.size(), seed.data(), seed.size(), nullptr, 0) != 1) {
    return std::unexpected(Unspecified{});
  }
  std::copy(derived.bytes().begin(), derived.bytes().end(), out.begin());
  return {};
}

}  // namespace kelvo::crypto::bindings
