// Signature verification for the TLS client: one static record per accepted
// algorithm, each taking the public key as the certificate carries it, the
// message (or a finished digest) and the signature. The only outcome besides
// success is Unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string_view>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/ec_curve.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

enum class RsaPadding : std::uint8_t { kPkcs1 = 0, kPss = 1 };

// The value is stable; names as the records print them.
enum class RsaVerificationId : std::uint8_t {
  kPkcs1_1024_8192Sha1ForLegacyUseOnly = 0,
  kPkcs1_1024_8192Sha256ForLegacyUseOnly = 1,
  kPkcs1_1024_8192Sha512ForLegacyUseOnly = 2,
  kPkcs1_2048_8192Sha1ForLegacyUseOnly = 3,
  kPkcs1_2048_8192Sha256 = 4,
  kPkcs1_2048_8192Sha384 = 5,
  kPkcs1_2048_8192Sha512 = 6,
  kPkcs1_3072_8192Sha384 = 7,
  kPss2048_8192Sha256 = 8,
  kPss2048_8192Sha384 = 9,
  kPss2048_8192Sha512 = 10,
};

std::string_view name_of(RsaVerificationId id);

struct RsaVerificationScheme {
  const DigestAlgorithm* digest;
  RsaPadding padding;
  RsaVerificationId id;
  std::uint32_t min_bits;  // modulus size, inclusive
  std::uint32_t max_bits;

  // The key is a PKCS#1 RSAPublicKey or a SubjectPublicKeyInfo (RSA or
  // RSA-PSS). PSS uses a salt as long as the digest.
  std::expected<void, Unspecified> verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const;
  // The digest must be of the record's algorithm.
  std::expected<void, Unspecified> verify_digest(std::span<const std::uint8_t> public_key, const DigestOutput& digest,
                                                 std::span<const std::uint8_t> signature) const;
};

// "{ RSA_PSS_2048_8192_SHA256 }"
std::ostream& operator<<(std::ostream& out, const RsaVerificationScheme& scheme);

enum class EcdsaSigFormat : std::uint8_t {
  kAsn1 = 0,   // DER ECDSA-Sig-Value
  kFixed = 1,  // r ‖ s, each of the curve's scalar length
};

struct EcdsaVerificationAlgorithm {
  EcdsaCurve id;
  const DigestAlgorithm* digest;
  EcdsaSigFormat sig_format;

  // The key is an encoded point or a SubjectPublicKeyInfo on the curve.
  std::expected<void, Unspecified> verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const;
  std::expected<void, Unspecified> verify_digest(std::span<const std::uint8_t> public_key, const DigestOutput& digest,
                                                 std::span<const std::uint8_t> signature) const;
};

// "EcdsaVerificationAlgorithm { id: ECDSA_P256, digest: SHA256, sig_format: ASN1 }"
std::ostream& operator<<(std::ostream& out, const EcdsaVerificationAlgorithm& algorithm);

// Pure Ed25519 (RFC 8032).
struct EdDSAParameters {
  // The key is 32 raw bytes or a SubjectPublicKeyInfo.
  std::expected<void, Unspecified> verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const;
};

std::ostream& operator<<(std::ostream& out, const EdDSAParameters& parameters);

// The value is stable.
enum class MlDsaId : std::uint8_t { kMlDsa44 = 0, kMlDsa65 = 1, kMlDsa87 = 2 };

constexpr std::size_t ml_dsa_public_key_len(MlDsaId id) { return 1312 + 640 * static_cast<std::size_t>(id); }

// Pure ML-DSA (FIPS 204).
struct PqdsaVerificationAlgorithm {
  MlDsaId id;

  // The key is a SubjectPublicKeyInfo or the raw key of the record's set.
  std::expected<void, Unspecified> verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const;
};

// "PqdsaVerificationAlgorithm { id: ML_DSA_44 }"
std::ostream& operator<<(std::ostream& out, const PqdsaVerificationAlgorithm& algorithm);

namespace verification {

inline constexpr std::uint32_t kMaxRsaBits = 8192;

inline constexpr RsaVerificationScheme kRsaPkcs1_2048_8192Sha256 = {
    &digest::kSha256, RsaPadding::kPkcs1, RsaVerificationId::kPkcs1_2048_8192Sha256, 2048, kMaxRsaBits};
inline constexpr RsaVerificationScheme kRsaPkcs1_2048_8192Sha384 = {
    &digest::kSha384, RsaPadding::kPkcs1, RsaVerificationId::kPkcs1_2048_8192Sha384, 2048, kMaxRsaBits};
inline constexpr RsaVerificationScheme kRsaPkcs1_2048_8192Sha512 = {
    &digest::kSha512, RsaPadding::kPkcs1, RsaVerificationId::kPkcs1_2048_8192Sha512, 2048, kMaxRsaBits};
inline constexpr RsaVerificationScheme kRsaPss2048_8192Sha256 = {
    &digest::kSha256, RsaPadding::kPss, RsaVerificationId::kPss2048_8192Sha256, 2048, kMaxRsaBits};
inline constexpr RsaVerificationScheme kRsaPss2048_8192Sha384 = {
    &digest::kSha384, RsaPadding::kPss, RsaVerificationId::kPss2048_8192Sha384, 2048, kMaxRsaBits};
inline constexpr RsaVerificationScheme kRsaPss2048_8192Sha512 = {
    &digest::kSha512, RsaPadding::kPss, RsaVerificationId::kPss2048_8192Sha512, 2048, kMaxRsaBits};

inline constexpr EcdsaVerificationAlgorithm kEcdsaP256Sha256Asn1 = {EcdsaCurve::kP256, &digest::kSha256,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP256Sha384Asn1 = {EcdsaCurve::kP256, &digest::kSha384,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP256Sha512Asn1 = {EcdsaCurve::kP256, &digest::kSha512,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP384Sha256Asn1 = {EcdsaCurve::kP384, &digest::kSha256,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP384Sha384Asn1 = {EcdsaCurve::kP384, &digest::kSha384,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP384Sha512Asn1 = {EcdsaCurve::kP384, &digest::kSha512,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP521Sha256Asn1 = {EcdsaCurve::kP521, &digest::kSha256,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP521Sha384Asn1 = {EcdsaCurve::kP521, &digest::kSha384,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP521Sha512Asn1 = {EcdsaCurve::kP521, &digest::kSha512,
                                                                    EcdsaSigFormat::kAsn1};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP256Sha256Fixed = {EcdsaCurve::kP256, &digest::kSha256,
                                                                     EcdsaSigFormat::kFixed};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP384Sha384Fixed = {EcdsaCurve::kP384, &digest::kSha384,
                                                                     EcdsaSigFormat::kFixed};
inline constexpr EcdsaVerificationAlgorithm kEcdsaP521Sha512Fixed = {EcdsaCurve::kP521, &digest::kSha512,
                                                                     EcdsaSigFormat::kFixed};

inline constexpr EdDSAParameters kEd25519 = {};

inline constexpr PqdsaVerificationAlgorithm kMlDsa44 = {MlDsaId::kMlDsa44};
inline constexpr PqdsaVerificationAlgorithm kMlDsa65 = {MlDsaId::kMlDsa65};
inline constexpr PqdsaVerificationAlgorithm kMlDsa87 = {MlDsaId::kMlDsa87};

}  // namespace verification

}  // namespace kelvo::crypto::bindings
