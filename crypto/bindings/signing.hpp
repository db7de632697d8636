// Signing keys for the TLS client: DER private keys of four families parsed
// into immutable key objects that also carry their encoded public key, and
// the signatures they make.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bindings/c_handles.hpp"
#include "crypto/bindings/key_error.hpp"
#include "crypto/bindings/secret.hpp"
#include "crypto/bindings/unspecified.hpp"
#include "crypto/bindings/verification.hpp"

namespace kelvo::crypto::bindings {

struct RsaSigningScheme {
  const DigestAlgorithm* digest;
  RsaPadding padding;
  std::string_view name;
};

// "{ RSA_PSS_SHA256 }"
std::ostream& operator<<(std::ostream& out, const RsaSigningScheme& scheme);

namespace signing {

inline constexpr RsaSigningScheme kRsaPssSha256 = {&digest::kSha256, RsaPadding::kPss, "RSA_PSS_SHA256"};
inline constexpr RsaSigningScheme kRsaPssSha384 = {&digest::kSha384, RsaPadding::kPss, "RSA_PSS_SHA384"};
inline constexpr RsaSigningScheme kRsaPssSha512 = {&digest::kSha512, RsaPadding::kPss, "RSA_PSS_SHA512"};
inline constexpr RsaSigningScheme kRsaPkcs1Sha256 = {&digest::kSha256, RsaPadding::kPkcs1, "RSA_PKCS1_SHA256"};
inline constexpr RsaSigningScheme kRsaPkcs1Sha384 = {&digest::kSha384, RsaPadding::kPkcs1, "RSA_PKCS1_SHA384"};
inline constexpr RsaSigningScheme kRsaPkcs1Sha512 = {&digest::kSha512, RsaPadding::kPkcs1, "RSA_PKCS1_SHA512"};

}  // namespace signing

// Signature lengths of ML-DSA-44, -65 and -87.
constexpr std::size_t ml_dsa_signature_len(MlDsaId id) {
  constexpr std::size_t kLens[] = {2420, 3309, 4627};
  return kLens[static_cast<std::size_t>(id)];
}

// A signature in a fixed buffer as long as the longest (ML-DSA-87's).
class SignatureValue {
 public:
  static constexpr std::size_t kCapacity = 4627;

  // Unspecified when longer than the buffer.
  static std::expected<SignatureValue, Unspecified> from(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

 private:
  SignatureValue() = default;

  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t len_ = 0;
};

namespace evp_pkey {

// DigestSign over the message with the digest (none for algorithms that hash
// internally); nothing when a step fails.
std::optional<std::vector<std::uint8_t>> digest_sign(EVP_PKEY* pkey, const DigestAlgorithm* digest,
                                                     std::span<const std::uint8_t> message);

}  // namespace evp_pkey

class RsaPrivateKey {
 public:
  // RSAPrivateKey of PKCS#1.
  static std::expected<RsaPrivateKey, KeyError> from_pkcs1(std::span<const std::uint8_t> der);
  // PKCS#8 of key type RSA only (an RSA-PSS key is WrongAlgorithm).
  static std::expected<RsaPrivateKey, KeyError> from_pkcs8(std::span<const std::uint8_t> der);

  // RSAPublicKey DER.
  std::span<const std::uint8_t> public_key() const { return public_key_.bytes(); }
  // Big-endian, no leading zeros.
  std::span<const std::uint8_t> modulus() const { return modulus_.bytes(); }
  std::span<const std::uint8_t> exponent() const { return exponent_.bytes(); }

  // PSS uses a salt as long as the digest.
  std::expected<SignatureValue, Unspecified> sign(const RsaSigningScheme& scheme,
                                                  std::span<const std::uint8_t> message) const;

 private:
  static std::expected<RsaPrivateKey, KeyError> from_key(c::Pkey pkey);

  explicit RsaPrivateKey(c::Pkey pkey) : pkey_(std::move(pkey)) {}

  c::Pkey pkey_;
  SecretBytes public_key_;
  SecretBytes modulus_;
  SecretBytes exponent_;
};

class EcdsaPrivateKey {
 public:
  // PKCS#8 of an EC key on the record's curve.
  static std::expected<EcdsaPrivateKey, KeyError> from_pkcs8(const EcdsaVerificationAlgorithm& algorithm,
                                                             std::span<const std::uint8_t> der);
  // ECPrivateKey of SEC1; a PKCS#8 document of an EC key is taken as well.
  static std::expected<EcdsaPrivateKey, KeyError> from_sec1(const EcdsaVerificationAlgorithm& algorithm,
                                                            std::span<const std::uint8_t> der);

  const EcdsaVerificationAlgorithm& algorithm() const { return *algorithm_; }
  // The uncompressed point.
  std::span<const std::uint8_t> public_key() const { return public_key_; }

  // With the record's digest, in the record's signature format.
  std::expected<SignatureValue, Unspecified> sign(std::span<const std::uint8_t> message) const;

 private:
  static std::expected<EcdsaPrivateKey, KeyError> from_key(const EcdsaVerificationAlgorithm& algorithm, c::Pkey pkey);

  EcdsaPrivateKey(const EcdsaVerificationAlgorithm& algorithm, c::Pkey pkey, c::Pkey public_half,
                  std::vector<std::uint8_t> public_key)
      : algorithm_(&algorithm),
        pkey_(std::move(pkey)),
        public_half_(std::move(public_half)),
        public_key_(std::move(public_key)) {}

  const EcdsaVerificationAlgorithm* algorithm_;
  c::Pkey pkey_;
  c::Pkey public_half_;
  std::vector<std::uint8_t> public_key_;
};

class Ed25519PrivateKey {
 public:
  static std::expected<Ed25519PrivateKey, KeyError> from_pkcs8(std::span<const std::uint8_t> der);

  std::span<const std::uint8_t> public_key() const { return public_key_; }

  // Pure Ed25519; the library refusing is fatal.
  SignatureValue sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519PrivateKey(c::Pkey pkey, c::Pkey public_half, const std::array<std::uint8_t, 32>& public_key)
      : pkey_(std::move(pkey)), public_half_(std::move(public_half)), public_key_(public_key) {}

  c::Pkey pkey_;
  c::Pkey public_half_;
  std::array<std::uint8_t, 32> public_key_;
};

class MlDsaPrivateKey {
 public:
  static std::expected<MlDsaPrivateKey, KeyError> from_pkcs8(MlDsaId id, std::span<const std::uint8_t> der);

  MlDsaId id() const { return id_; }
  std::span<const std::uint8_t> public_key() const { return public_key_; }

  // Pure ML-DSA.
  std::expected<SignatureValue, Unspecified> sign(std::span<const std::uint8_t> message) const;

 private:
  MlDsaPrivateKey(MlDsaId id, c::Pkey pkey, c::Pkey public_half, std::vector<std::uint8_t> public_key)
      : id_(id), pkey_(std::move(pkey)), public_half_(std::move(public_half)), public_key_(std::move(public_key)) {}

  MlDsaId id_;
  c::Pkey pkey_;
  c::Pkey public_half_;
  std::vector<std::uint8_t> public_key_;
};

using SigningKey = std::variant<RsaPrivateKey, EcdsaPrivateKey, Ed25519PrivateKey, MlDsaPrivateKey>;

// How a DER private key document is labelled.
enum class PrivateKeyFormat : std::uint8_t { kPkcs1, kSec1, kPkcs8 };

namespace sign {

inline constexpr std::string_view kUnparsableKey = "failed to parse private key as RSA, ECDSA, or EdDSA";

// RSA, then ECDSA P-256, P-384, P-521 (DER signatures), then Ed25519 and
// ML-DSA-44, -65, -87; the first family that takes the document wins.
std::expected<std::shared_ptr<const SigningKey>, std::string> load_private_key(PrivateKeyFormat format,
                                                                               std::span<const std::uint8_t> der);

// The RSA schemes in the TLS client's order of preference.
inline constexpr const RsaSigningScheme* kRsaSchemePreference[] = {
    &signing::kRsaPssSha512,   &signing::kRsaPssSha384,   &signing::kRsaPssSha256,
    &signing::kRsaPkcs1Sha512, &signing::kRsaPkcs1Sha384, &signing::kRsaPkcs1Sha256,
};

// The most preferred of the offered schemes; none when nothing is offered
// that an RSA key signs with.
const RsaSigningScheme* choose_rsa_scheme(std::span<const RsaSigningScheme* const> offered);

}  // namespace sign

}  // namespace kelvo::crypto::bindings
