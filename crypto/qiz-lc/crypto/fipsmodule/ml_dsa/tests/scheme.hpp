// The three parameter sets behind one table row each, for tests that run
// the same checks on every set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"

namespace mldsa_test {

// Deterministic signing.
inline constexpr std::uint8_t kZeroRnd[qiz::lc::mldsa::kRndBytes] = {};

struct Scheme {
  std::string name;
  int k;
  int l;
  int eta;
  int omega;
  std::int32_t gamma1;
  std::int32_t beta;
  std::size_t public_key_bytes;
  std::size_t private_key_bytes;
  std::size_t signature_bytes;
  std::size_t s1_offset;
  std::size_t t0_offset;
  std::size_t z_offset;
  std::size_t hint_offset;
  int (*keygen)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  int (*public_from_private)(std::uint8_t*, const std::uint8_t*);
  int (*sign_internal)(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, const std::uint8_t*, bool);
  int (*sign_message)(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                      const std::uint8_t*);
  int (*verify_internal)(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, bool);
  int (*verify_message)(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                        const std::uint8_t*);
};

template <typename P>
Scheme scheme_of(std::string name) {
  namespace mldsa = qiz::lc::mldsa;
  using S = mldsa::Sizes<P>;
  return {std::move(name),
          P::kK,
          P::kL,
          P::kEta,
          P::kOmega,
          P::kGamma1,
          P::kBeta,
          S::kPublicKey,
          S::kPrivateKey,
          S::kSignature,
          S::kS1Offset,
          S::kT0Offset,
          S::kZOffset,
          S::kHintOffset,
          mldsa::keygen_internal<P>,
          mldsa::public_from_private<P>,
          mldsa::sign_internal<P>,
          mldsa::sign_message<P>,
          mldsa::verify_internal<P>,
          mldsa::verify_message<P>};
}

inline const Scheme kSchemes[] = {
    scheme_of<qiz::lc::mldsa::MlDsa44>("ML-DSA-44"),
    scheme_of<qiz::lc::mldsa::MlDsa65>("ML-DSA-65"),
    scheme_of<qiz::lc::mldsa::MlDsa87>("ML-DSA-87"),
};

}  // namespace mldsa_test
