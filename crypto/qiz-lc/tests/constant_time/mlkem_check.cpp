// The ML-KEM arithmetic on secret polynomials and noise: transforms, base
// multiplication, reductions, noise sampling, compression, encodings and
// message conversions, with every input coefficient, byte and seed marked
// undefined. Matrix sampling works on the public ρ and is left out. Then
// whole key generations (seed secret), encapsulations (m secret) and
// decapsulations of valid and tampered ciphertexts (dk and ciphertext
// secret) of every set.
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/mlkem.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/params.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

using namespace qiz::lc::mlkem;

Poly secret_poly(int seed) {
  Poly p;
  for (int i = 0; i < kN; ++i) {
    p.coeffs[i] = static_cast<std::int16_t>((seed * 7919 + i * 131) % kQ);
  }
  secret(p);
  return p;
}

void check_arithmetic() {
  Poly a[4] = {secret_poly(1), secret_poly(2), secret_poly(3), secret_poly(4)};
  Poly b[4] = {secret_poly(5), secret_poly(6), secret_poly(7), secret_poly(8)};
  MulCache cache[4];
  for (int j = 0; j < 4; ++j) {
    mlkem_poly_ntt(&a[j]);
    mlkem_poly_reduce(&a[j]);
    mlkem_poly_ntt(&b[j]);
    mlkem_poly_mulcache(&cache[j], &b[j]);
  }
  Poly r;
  mlkem_polyvec_basemul_acc_k2(&r, a, b, cache);
  mlkem_polyvec_basemul_acc_k3(&r, a, b, cache);
  mlkem_polyvec_basemul_acc_k4(&r, a, b, cache);
  mlkem_poly_invntt(&r);
  mlkem_poly_tomont(&r);
  mlkem_poly_reduce(&r);
}

void check_noise() {
  std::uint8_t sigma[32] = {9, 8, 7};
  std::uint8_t bytes[192] = {1, 2, 3};
  secret(sigma);
  secret(bytes);
  Poly p[4];
  mlkem_sample_cbd2_x4(&p[0], &p[1], &p[2], &p[3], sigma, 0, 1, 2, 3);
  mlkem_sample_cbd2_x4(&p[0], &p[1], &p[2], nullptr, sigma, 4, 5, 6, 7);
  mlkem_poly_cbd2(&p[0], bytes);
  mlkem_poly_cbd3(&p[0], bytes);
}

void check_encodings() {
  const Poly a = secret_poly(10);
  std::uint8_t bytes[kPolyBytes];
  Poly r;
  mlkem_poly_tobytes(bytes, &a);
  mlkem_poly_frombytes(&r, bytes);
  mlkem_poly_compress<4>(bytes, &a);
  mlkem_poly_decompress<4>(&r, bytes);
  mlkem_poly_compress<5>(bytes, &a);
  mlkem_poly_decompress<5>(&r, bytes);
  mlkem_poly_compress<10>(bytes, &a);
  mlkem_poly_decompress<10>(&r, bytes);
  mlkem_poly_compress<11>(bytes, &a);
  mlkem_poly_decompress<11>(&r, bytes);
  std::uint8_t msg[kMessageBytes] = {0x5a};
  secret(msg);
  mlkem_poly_frommsg(&r, msg);
  mlkem_poly_tomsg(msg, &a);
}

template <int K>
void check_kem(int (*keypair)(std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*, const std::uint8_t*),
               int (*encapsulate)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*),
               int (*decapsulate)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*)) {
  using P = Params<K>;
  std::uint8_t seed[kSeedBytes] = {1, 2, 3};
  std::uint8_t m[kMessageBytes] = {4, 5, 6};
  std::uint8_t ek[P::ek_bytes];
  std::uint8_t dk[P::dk_bytes];
  std::uint8_t ciphertext[P::ciphertext_bytes];
  std::uint8_t shared_secret[kSharedSecretBytes];
  std::size_t ek_len = sizeof ek;
  std::size_t dk_len = sizeof dk;
  secret(seed);
  (void)keypair(ek, &ek_len, dk, &dk_len, seed);
  public_now(ek);
  secret(m);
  (void)encapsulate(ciphertext, shared_secret, ek, m);
  secret(dk);
  secret(ciphertext);
  (void)decapsulate(shared_secret, ciphertext, dk);
  ciphertext[0] ^= 1;
  (void)decapsulate(shared_secret, ciphertext, dk);
}

}  // namespace

void check_mlkem() {
  check_arithmetic();
  check_noise();
  check_encodings();
  check_kem<2>(mlkem512_keypair_from_seed, mlkem512_encapsulate_with_seed, mlkem512_decapsulate);
  check_kem<3>(mlkem768_keypair_from_seed, mlkem768_encapsulate_with_seed, mlkem768_decapsulate);
  check_kem<4>(mlkem1024_keypair_from_seed, mlkem1024_encapsulate_with_seed, mlkem1024_decapsulate);
}

}  // namespace qiz_lc_constant_time
