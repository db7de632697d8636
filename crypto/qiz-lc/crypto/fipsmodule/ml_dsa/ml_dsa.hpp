// ML-DSA key generation, signing and verification (FIPS 204), one instance
// per parameter set. Keys and signatures are fixed-size byte strings in
// FIPS 204's encodings; callers check lengths before calling in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRndBytes = 32;
inline constexpr std::size_t kMuBytes = 64;
inline constexpr std::size_t kTrBytes = 64;
inline constexpr std::size_t kMaxContextBytes = 255;

// Statuses besides 0 (success).
inline constexpr int kAttemptsExhausted = -4;
inline constexpr int kSignatureInvalid = -6;
inline constexpr int kPrivateKeyRejected = -7;
inline constexpr int kContextTooLong = -9;

template <typename P>
struct Sizes {
  static constexpr std::size_t kEtaPoly = kEtaBytes<P::kEta>;
  static constexpr std::size_t kPublicKey = 32 + P::kK * kT1Bytes;
  // rho, K, tr, then s1, s2 and t0.
  static constexpr std::size_t kS1Offset = 128;
  static constexpr std::size_t kS2Offset = kS1Offset + P::kL * kEtaPoly;
  static constexpr std::size_t kT0Offset = kS2Offset + P::kK * kEtaPoly;
  static constexpr std::size_t kPrivateKey = kT0Offset + P::kK * kT0Bytes;
  // c̃, z, then the hint indices and the running count after each row.
  static constexpr std::size_t kZOffset = P::kCTildeBytes;
  static constexpr std::size_t kHintOffset = kZOffset + P::kL * kZBytes<P::kGamma1>;
  static constexpr std::size_t kSignature = kHintOffset + P::kOmega + P::kK;
};

// KeyGen_internal from the 32-byte seed xi. Returns 0.
template <typename P>
int keygen_internal(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t seed[kSeedBytes]);

// Recomputes the public key of an expanded private key, checking s1 and s2
// against eta and t0 and tr against the recomputation. 0, or
// kPrivateKeyRejected with the public key zeroed.
template <typename P>
int public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key);

// Sign_internal with FIPS 204's message prefix (empty for the internal
// interface), or with external_mu over the 64-byte mu in message. 0, or
// kAttemptsExhausted with the signature zeroed.
template <typename P>
int sign_internal(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                  const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t rnd[kRndBytes],
                  const std::uint8_t* private_key, bool external_mu);

// Verify_internal, the same way round. 0 or kSignatureInvalid.
template <typename P>
int verify_internal(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                    const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* public_key,
                    bool external_mu);

// Pure ML-DSA with a context of at most 255 bytes, else kContextTooLong
// (and a zeroed signature when signing). Signing is hedged with fresh
// random bytes.
template <typename P>
int sign_message(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                 const std::uint8_t* context, std::size_t context_len, const std::uint8_t* private_key);
template <typename P>
int verify_message(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                   const std::uint8_t* context, std::size_t context_len, const std::uint8_t* public_key);

}  // namespace qiz::lc::mldsa
