// Key generation from a seed and the recomputation of a public key from an
// expanded private key.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

namespace {

// s1 then s2 from rho', four polynomials at a time in nonce order.
template <typename P>
void expand_s(Poly s[P::kL + P::kK], const std::uint8_t rho_prime[64]) {
  constexpr int kCount = P::kL + P::kK;
  Poly spare;
  for (int j = 0; j < kCount; j += 4) {
    Poly* out[4];
    std::uint16_t nonces[4];
    for (int lane = 0; lane < 4; ++lane) {
      out[lane] = j + lane < kCount ? &s[j + lane] : &spare;
      nonces[lane] = static_cast<std::uint16_t>(j + lane);
    }
    if constexpr (P::kEta == 2) {
      expand_s_eta2_x4(out, rho_prime, nonces);
    } else {
      expand_s_eta4_x4(out, rho_prime, nonces);
    }
  }
  OPENSSL_cleanse(&spare, sizeof spare);
}

// t = NTT^-1(A * s1_hat) + s2, split by Power2Round into the encodings of
// t1 and t0. Holds the whole matrix and one row of t.
template <typename P>
void compute_t(std::uint8_t* t1_out, std::uint8_t* t0_out, const Poly s1_hat[P::kL], const Poly s2[P::kK],
               const std::uint8_t rho[32]) {
  struct {
    Poly matrix[P::kK * P::kL];
    Poly t;
    Poly t1;
  } work;
  expand_a<P>(work.matrix, rho);
  for (int i = 0; i < P::kK; ++i) {
    pointwise_acc<P::kL>(work.t, &work.matrix[i * P::kL], s1_hat);
    invntt(work.t);
    add(work.t, s2[i]);
    reduce32(work.t);
    caddq(work.t);
    power2round(work.t1, work.t);
    pack_t1(t1_out + i * kT1Bytes, work.t1);
    pack_t0(t0_out + i * kT0Bytes, work.t);
  }
  OPENSSL_cleanse(&work, sizeof work);
}

template <typename P>
void ntt_all(Poly* out, const Poly* in, int count) {
  for (int j = 0; j < count; ++j) {
    out[j] = in[j];
    ntt(out[j]);
  }
}

}  // namespace

template <typename P>
int keygen_internal(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t seed[kSeedBytes]) {
  using S = Sizes<P>;
  struct {
    std::uint8_t input[kSeedBytes + 2];
    std::uint8_t expanded[128];  // rho, rho', K
    std::uint8_t tr[kTrBytes];
    Poly s[P::kL + P::kK];  // s1, then s2
    Poly s1_hat[P::kL];
  } work;
  std::memcpy(work.input, seed, kSeedBytes);
  work.input[kSeedBytes] = P::kK;
  work.input[kSeedBytes + 1] = P::kL;
  SHAKE256(work.input, sizeof work.input, work.expanded, sizeof work.expanded);
  const std::uint8_t* rho = work.expanded;
  const std::uint8_t* rho_prime = work.expanded + 32;
  const std::uint8_t* key = work.expanded + 96;

  // rho is published in the public key.
  declassify(rho, 32);
  expand_s<P>(work.s, rho_prime);
  const Poly* s1 = work.s;
  const Poly* s2 = work.s + P::kL;
  for (int j = 0; j < P::kL; ++j) {
    pack_eta<P::kEta>(private_key + S::kS1Offset + j * S::kEtaPoly, s1[j]);
  }
  ntt_all<P>(work.s1_hat, s1, P::kL);
  std::memcpy(public_key, rho, 32);
  compute_t<P>(public_key + 32, private_key + S::kT0Offset, work.s1_hat, s2, rho);
  SHAKE256(public_key, S::kPublicKey, work.tr, kTrBytes);

  std::memcpy(private_key, rho, 32);
  std::memcpy(private_key + 32, key, 32);
  std::memcpy(private_key + 64, work.tr, kTrBytes);
  for (int i = 0; i < P::kK; ++i) {
    pack_eta<P::kEta>(private_key + S::kS2Offset + i * S::kEtaPoly, s2[i]);
  }
  OPENSSL_cleanse(&work, sizeof work);
  return 0;
}

template <typename P>
int public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key) {
  using S = Sizes<P>;
  struct {
    Poly s[P::kL + P::kK];
    Poly s1_hat[P::kL];
    std::uint8_t t0[P::kK * kT0Bytes];
    std::uint8_t tr[kTrBytes];
  } work;
  int out_of_range = 0;
  for (int j = 0; j < P::kL + P::kK; ++j) {
    unpack_eta<P::kEta>(work.s[j], private_key + S::kS1Offset + j * S::kEtaPoly);
    out_of_range |= check_norm(work.s[j], P::kEta + 1);
  }
  ntt_all<P>(work.s1_hat, work.s, P::kL);
  std::memcpy(public_key, private_key, 32);
  declassify(public_key, 32);
  compute_t<P>(public_key + 32, work.t0, work.s1_hat, work.s + P::kL, public_key);
  SHAKE256(public_key, S::kPublicKey, work.tr, kTrBytes);
  // Whether the key is accepted is public.
  const int mismatch = constant_time_declassify_int(CRYPTO_memcmp(work.t0, private_key + S::kT0Offset, sizeof work.t0) |
                                                    CRYPTO_memcmp(work.tr, private_key + 64, kTrBytes));
  OPENSSL_cleanse(&work, sizeof work);
  if (out_of_range != 0 || mismatch != 0) {
    OPENSSL_cleanse(public_key, S::kPublicKey);
    return kPrivateKeyRejected;
  }
  return 0;
}

#define QIZ_LC_MLDSA_KEYGEN(P)                                                                   \
  template int keygen_internal<P>(std::uint8_t*, std::uint8_t*, const std::uint8_t[kSeedBytes]); \
  template int public_from_private<P>(std::uint8_t*, const std::uint8_t*);
QIZ_LC_MLDSA_KEYGEN(MlDsa44)
QIZ_LC_MLDSA_KEYGEN(MlDsa65)
QIZ_LC_MLDSA_KEYGEN(MlDsa87)
#undef QIZ_LC_MLDSA_KEYGEN

}  // namespace qiz::lc::mldsa
