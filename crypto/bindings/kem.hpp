// Key encapsulation for the TLS client: ML-KEM-768 (FIPS 203). Shared
// secrets are wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <vector>

#include "crypto/bindings/c_handles.hpp"
#include "crypto/bindings/secret.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

struct KemAlgorithm {
  std::size_t decapsulation_key_len;
  std::size_t encapsulation_key_len;
  std::size_t ciphertext_len;
  std::size_t shared_secret_len;
  std::uint8_t id;  // the library's parameter set is NID_MLKEM512 + id
};

namespace kem {

inline constexpr KemAlgorithm kMlKem768 = {2400, 1184, 1088, 32, 1};

}  // namespace kem

// A decapsulation key, for one handshake.
class KemPrivateKey {
 public:
  const KemAlgorithm& algorithm() const { return *algorithm_; }
  // The encapsulation key to send.
  std::expected<std::vector<std::uint8_t>, Unspecified> public_key() const;

 private:
  friend class KemPrivateKeyAccess;

  KemPrivateKey(const KemAlgorithm& algorithm, c::Pkey pkey, c::Pkey public_half)
      : algorithm_(&algorithm), pkey_(std::move(pkey)), public_half_(std::move(public_half)) {}

  const KemAlgorithm* algorithm_;
  c::Pkey pkey_;
  c::Pkey public_half_;
};

struct Encapsulated {
  std::vector<std::uint8_t> ciphertext;
  SecretBytes shared_secret;
};

namespace kem {

std::expected<KemPrivateKey, Unspecified> generate_key(const KemAlgorithm& algorithm);

// The peer's encapsulation key must have the algorithm's length exactly;
// another length is refused before the library is called.
std::expected<Encapsulated, Unspecified> encapsulate(
    const KemAlgorithm& algorithm, std::span<const std::uint8_t> peer_key,
    std::pmr::memory_resource* resource = std::pmr::new_delete_resource());

std::expected<SecretBytes, Unspecified> decapsulate(
    const KemPrivateKey& key, std::span<const std::uint8_t> ciphertext,
    std::pmr::memory_resource* resource = std::pmr::new_delete_resource());

}  // namespace kem

// What the kem functions reach inside a key.
class KemPrivateKeyAccess {
 public:
  static KemPrivateKey make(const KemAlgorithm& algorithm, c::Pkey pkey, c::Pkey public_half) {
    return KemPrivateKey(algorithm, std::move(pkey), std::move(public_half));
  }
  static EVP_PKEY* c_key(const KemPrivateKey& key) { return key.pkey_.get(); }
};

}  // namespace kelvo::crypto::bindings
