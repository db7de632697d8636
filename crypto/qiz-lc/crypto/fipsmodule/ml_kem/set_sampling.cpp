/*
 * Maps the matrix and noise polynomials of K = 2, 3 and 4 onto batches of four SHAKE lanes, with a
 * single stream for a polynomial left over. Matrix entries come from the public seed and their
 * index bytes; noise comes from a secret seed and a one-byte nonce that must differ for each
 * polynomial drawn from that seed. K is resolved at compile time, so each instantiation contains
 * just its own lane layout. Temporary seed and noise buffers are wiped before they go out of
 * scope.
 */
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/set_sampling.hpp"

#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mlkem {

namespace {

// Nonce of the ML-KEM-768 dummy lane; its output is dropped.
constexpr std::uint8_t kUnusedLaneNonce = 0xFF;
constexpr std::size_t kEta2NoiseBytes = 128;
// Each of the 256 coefficients uses 4 bits in the 128-byte case and 6 bits in the 192-byte case.
constexpr std::size_t kEta3NoiseBytes = 192;

// Entries first … first + 3 of the row-major k×k matrix.
void sample_four(Poly* a, int k, int first, const std::uint8_t rho[32], bool transposed) {
  std::uint8_t seeds[4][kSeedSlotBytes] = {};
  for (int lane = 0; lane < 4; ++lane) {
    std::memcpy(seeds[lane], rho, 32);
    // With k = 4 and first = 4, lane 2 is entry 6, so i = 1 and j = 2.
    const auto i = static_cast<std::uint8_t>((first + lane) / k);
    const auto j = static_cast<std::uint8_t>((first + lane) % k);
    seeds[lane][32] = transposed ? i : j;
    seeds[lane][33] = transposed ? j : i;
  }
  mlkem_sample_ntt_x4(&a[first], &a[first + 1], &a[first + 2], &a[first + 3], seeds);
  OPENSSL_cleanse(seeds, sizeof seeds);
}

// SamplePolyCBD_2(SHAKE256(r ‖ nonce)) by a single stream.
void sample_cbd2_single(Poly* p, const std::uint8_t r[32], std::uint8_t nonce) {
  std::uint8_t in[33];
  std::memcpy(in, r, 32);
  in[32] = nonce;
  std::uint8_t noise[kEta2NoiseBytes];
  SHAKE256(in, sizeof in, noise, sizeof noise);
  mlkem_poly_cbd2(p, noise);
  OPENSSL_cleanse(noise, sizeof noise);
  OPENSSL_cleanse(in, sizeof in);
}

// Four SHAKE256 streams of 192 bytes from seed ‖ 0, 1, 2, 3.
struct Eta3Lanes {
  std::uint8_t in[4][kSeedSlotBytes];
  std::uint8_t out[4][kEta3NoiseBytes];

  explicit Eta3Lanes(const std::uint8_t seed[32]) {
    for (int lane = 0; lane < 4; ++lane) {
      std::memcpy(in[lane], seed, 32);
      in[lane][32] = static_cast<std::uint8_t>(lane);
    }
    mlkem_prf_x4(out[0], out[1], out[2], out[3], in[0], in[1], in[2], in[3], 33, kEta3NoiseBytes);
  }
  // Wipes the noise and the seed copies at the end of the owner's scope, so the polynomials must
  // be sampled from out before then.
  ~Eta3Lanes() {
    OPENSSL_cleanse(out, sizeof out);
    OPENSSL_cleanse(in, sizeof in);
  }
  // A copy would duplicate the secret bytes.
  Eta3Lanes(const Eta3Lanes&) = delete;
  Eta3Lanes& operator=(const Eta3Lanes&) = delete;
};

}  // namespace

template <int K>
void mlkem_sample_matrix(Poly a[K * K], const std::uint8_t rho[32], bool transposed) {
  // Nine entries do not divide into fours: the loop below would go on to write a[9] to a[11]. K =
  // 2 needs one pass of it and K = 4 needs four.
  if constexpr (K == 3) {
    mlkem768_sample_matrix(a, rho, transposed);
  } else {
    for (int first = 0; first < K * K; first += 4) {
      sample_four(a, K, first, rho, transposed);
    }
  }
}

template <int K>
void mlkem_keygen_noise(Poly s[K], Poly e[K], const std::uint8_t sigma[32]) {
  if constexpr (K == 2) {
    const Eta3Lanes lanes(sigma);
    // The lane number is the nonce, so s takes nonces 0 and 1 and e takes 2 and 3.
    mlkem_poly_cbd3(&s[0], lanes.out[0]);
    mlkem_poly_cbd3(&s[1], lanes.out[1]);
    mlkem_poly_cbd3(&e[0], lanes.out[2]);
    mlkem_poly_cbd3(&e[1], lanes.out[3]);
  } else if constexpr (K == 3) {
    // Three polynomials leave the fourth lane idle; the null pointer discards its output.
    mlkem_sample_cbd2_x4(&s[0], &s[1], &s[2], nullptr, sigma, 0, 1, 2, kUnusedLaneNonce);
    mlkem_sample_cbd2_x4(&e[0], &e[1], &e[2], nullptr, sigma, 3, 4, 5, kUnusedLaneNonce);
  } else {
    mlkem_sample_cbd2_x4(&s[0], &s[1], &s[2], &s[3], sigma, 0, 1, 2, 3);
    mlkem_sample_cbd2_x4(&e[0], &e[1], &e[2], &e[3], sigma, 4, 5, 6, 7);
  }
}

template <int K>
void mlkem_encrypt_noise(Poly y[K], Poly e1[K], Poly* e2, const std::uint8_t r[32]) {
  if constexpr (K == 2) {
    const Eta3Lanes lanes(r);
    mlkem_poly_cbd3(&y[0], lanes.out[0]);
    mlkem_poly_cbd3(&y[1], lanes.out[1]);
    // y uses all 192 bytes of its lanes, but e1 reads only the first 128. A shorter SHAKE256
    // output is a prefix of a longer one, so this equals a separate 128-byte squeeze with nonces 2
    // and 3.
    mlkem_poly_cbd2(&e1[0], lanes.out[2]);
    mlkem_poly_cbd2(&e1[1], lanes.out[3]);
    sample_cbd2_single(e2, r, 4);
  } else if constexpr (K == 3) {
    mlkem_sample_cbd2_x4(&y[0], &y[1], &y[2], nullptr, r, 0, 1, 2, kUnusedLaneNonce);
    // e2 takes the lane that y left idle, with nonce 6 = 2K, so no single stream is needed.
    mlkem_sample_cbd2_x4(&e1[0], &e1[1], &e1[2], e2, r, 3, 4, 5, 6);
  } else {
    mlkem_sample_cbd2_x4(&y[0], &y[1], &y[2], &y[3], r, 0, 1, 2, 3);
    mlkem_sample_cbd2_x4(&e1[0], &e1[1], &e1[2], &e1[3], r, 4, 5, 6, 7);
    // Eight polynomials fill two batches, which leaves e2 with nonce 8 to its own stream.
    sample_cbd2_single(e2, r, 8);
  }
}

// The header only declares the templates, so other sources can link against just the sizes
// instantiated here. The final else branches index up to element 3 and so suit K = 4 alone.
template void mlkem_sample_matrix<2>(Poly*, const std::uint8_t*, bool);
template void mlkem_sample_matrix<3>(Poly*, const std::uint8_t*, bool);
template void mlkem_sample_matrix<4>(Poly*, const std::uint8_t*, bool);
template void mlkem_keygen_noise<2>(Poly*, Poly*, const std::uint8_t*);
template void mlkem_keygen_noise<3>(Poly*, Poly*, const std::uint8_t*);
template void mlkem_keygen_noise<4>(Poly*, Poly*, const std::uint8_t*);
template void mlkem_encrypt_noise<2>(Poly*, Poly*, Poly*, const std::uint8_t*);
template void mlkem_encrypt_noise<3>(Poly*, Poly*, Poly*, const std::uint8_t*);
template void mlkem_encrypt_noise<4>(Poly*, Poly*, Poly*, const std::uint8_t*);

}  // namespace qiz::lc::mlkem
