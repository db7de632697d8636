// Ephemeral key agreement for the TLS client: ECDH over P-256, P-384 and
// P-521 (SP 800-56A) and X25519 (RFC 7748). Shared secrets are wiped when
// released.
#pragma once

#include <array>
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

// The value is stable.
enum class AgreementAlgorithm : std::uint8_t { kEcdhP256 = 0, kEcdhP384 = 1, kEcdhP521 = 2, kX25519 = 3 };

// An ephemeral private key, used for at most one agreement.
class KxPrivateKey {
 public:
  static constexpr std::size_t kMaxPublicKeyLen = 133;  // P-521's uncompressed point

  AgreementAlgorithm algorithm() const { return algorithm_; }
  // The uncompressed point, or X25519's 32 bytes.
  std::span<const std::uint8_t> public_key() const { return {public_key_.data(), public_key_len_}; }

 private:
  friend class KxPrivateKeyAccess;

  KxPrivateKey(AgreementAlgorithm algorithm, c::Pkey pkey) : algorithm_(algorithm), pkey_(std::move(pkey)) {}

  AgreementAlgorithm algorithm_;
  c::Pkey pkey_;
  c::Pkey public_half_;
  std::array<std::uint8_t, kMaxPublicKeyLen> public_key_{};
  std::size_t public_key_len_ = 0;
};

// A peer's public key parsed for one algorithm.
struct KxPeerKey {
  AgreementAlgorithm algorithm;
  c::Pkey pkey;
  std::vector<std::uint8_t> bytes;
};

namespace agreement {

std::expected<KxPrivateKey, Unspecified> generate_key(AgreementAlgorithm algorithm);

// NIST curves: a SubjectPublicKeyInfo of an EC key (which must be on the
// curve; no second try) or an encoded point. X25519: a SubjectPublicKeyInfo
// or the 32 raw bytes.
std::expected<KxPeerKey, Unspecified> parse_peer_key(AgreementAlgorithm algorithm, std::span<const std::uint8_t> peer);

// Consumes the key. The secret's storage comes from resource.
std::expected<SecretBytes, Unspecified> agree(KxPrivateKey&& key, std::span<const std::uint8_t> peer,
                                              std::pmr::memory_resource* resource = std::pmr::new_delete_resource());

}  // namespace agreement

// Completes a key object around a generated or parsed C key: its public
// bytes and the public half's reference.
class KxPrivateKeyAccess {
 public:
  static std::expected<KxPrivateKey, Unspecified> build(AgreementAlgorithm algorithm, c::Pkey pkey);
  static EVP_PKEY* c_key(const KxPrivateKey& key) { return key.pkey_.get(); }
};

}  // namespace kelvo::crypto::bindings
