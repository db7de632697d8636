// ML-DSA's arithmetic on secret polynomials, its samplers on secret seeds,
// key generation from a secret seed, the private-key check and signing with
// a secret key and secret rnd. Only the norm check's answer, the rejection
// pattern of ExpandS, rho, each attempt's challenge and hint bits, and
// whether a private key is accepted are made public, by the library itself.
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

using namespace qiz::lc::mldsa;

Poly secret_poly(std::int32_t seed) {
  Poly p;
  for (int n = 0; n < kN; ++n) {
    p.coeffs[n] = (seed * (n + 1)) % kQ;
  }
  secret(p);
  return p;
}

void check_arithmetic() {
  Poly a = secret_poly(12345);
  const Poly b = secret_poly(777);
  ntt(a);
  pointwise_montgomery(a, b);
  invntt(a);
  caddq(a);
  const Poly row[4] = {b, b, b, b};
  const Poly vec[4] = {a, a, a, a};
  pointwise_acc<4>(a, row, vec);
  caddq(a);
  Poly w1;
  Poly w = a;
  decompose<kGamma2Low>(w1, w);
  w = a;
  decompose<kGamma2High>(w1, w);
  check_norm(w, 95232 - 78);
}

void check_samplers() {
  std::uint8_t seed[64] = {1, 2, 3};
  secret(seed);
  const std::uint16_t nonces[4] = {0, 1, 2, 3};
  Poly s[4];
  Poly* const out[4] = {&s[0], &s[1], &s[2], &s[3]};
  expand_s_eta2_x4(out, seed, nonces);
  expand_s_eta4_x4(out, seed, nonces);
  expand_mask_x4<kGamma1High>(out, seed, nonces);
}

template <typename P>
void check_scheme() {
  using S = Sizes<P>;
  std::uint8_t seed[kSeedBytes] = {9};
  secret(seed);
  std::uint8_t public_key[S::kPublicKey];
  std::uint8_t private_key[S::kPrivateKey];
  keygen_internal<P>(public_key, private_key, seed);
  public_now(public_key);

  secret(private_key);
  public_from_private<P>(public_key, private_key);
  public_now(public_key);

  secret(private_key);
  std::uint8_t rnd[kRndBytes] = {4};
  secret(rnd);
  const std::uint8_t message[3] = {'a', 'b', 'c'};
  const std::uint8_t prefix[2] = {0, 0};
  std::uint8_t signature[S::kSignature];
  sign_internal<P>(signature, message, sizeof message, prefix, sizeof prefix, rnd, private_key, false);
}

}  // namespace

void check_mldsa() {
  check_arithmetic();
  check_samplers();
  check_scheme<MlDsa44>();
  check_scheme<MlDsa65>();
  check_scheme<MlDsa87>();
}

}  // namespace qiz_lc_constant_time
