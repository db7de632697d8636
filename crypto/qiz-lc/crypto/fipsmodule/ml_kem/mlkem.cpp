// One template over the parameter set; the named routines below instantiate
// it three times.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/mlkem.hpp"

#include <cstdlib>
#include <cstring>

#include <qiz-lc/mem.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/kpke.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/params.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/set_sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/verify.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mlkem {

namespace {

// K is known at compile time, so only the matching call is instantiated. The cache must have been
// computed from b, the second operand.
template <int K>
void basemul_acc(Poly* r, const Poly a[K], const Poly b[K], const MulCache cache[K]) {
  if constexpr (K == 2) {
    mlkem_polyvec_basemul_acc_k2(r, a, b, cache);
  } else if constexpr (K == 3) {
    mlkem_polyvec_basemul_acc_k3(r, a, b, cache);
  } else {
    mlkem_polyvec_basemul_acc_k4(r, a, b, cache);
  }
}

template <int K>
void polyvec_frombytes(Poly v[K], const std::uint8_t* in) {
  for (int i = 0; i < K; ++i) {
    mlkem_poly_frombytes(&v[i], in + i * kPolyBytes);
  }
}

template <int K>
void polyvec_tobytes(std::uint8_t* out, const Poly v[K]) {
  for (int i = 0; i < K; ++i) {
    mlkem_poly_tobytes(out + i * kPolyBytes, &v[i]);
  }
}

// The cache is built from the transformed coefficients, so the NTT of each polynomial has to come
// first. The result serves as the b operand of basemul_acc, and one cache can serve many products
// with the same vector.
template <int K>
void polyvec_ntt_and_cache(Poly v[K], MulCache cache[K]) {
  for (int i = 0; i < K; ++i) {
    mlkem_poly_ntt(&v[i]);
    mlkem_poly_mulcache(&cache[i], &v[i]);
  }
}

// T is deduced as the whole object, so for an array sizeof covers every element. Handing in a
// pointer would clear just the pointer.
template <typename T>
void wipe(T& object) {
  OPENSSL_cleanse(&object, sizeof object);
}

}  // namespace

// Computes t = A·s + e entirely in the NTT domain and writes ek = t ‖ ρ and dk_pke = s, both as
// 12-bit fields of NTT coefficients.
template <int K>
void mlkem_pke_keypair_from_rho_sigma(std::uint8_t* ek, std::uint8_t* dk_pke, const std::uint8_t rho_sigma[64]) {
  using P = Params<K>;
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + kSymBytes;
  Poly a[K * K];
  Poly s[K];
  Poly e[K];
  Poly t[K];
  MulCache cache[K];
  // ρ is published in ek; rejection sampling may branch on it.
  declassify(rho, kSymBytes);
  // The flag is false here and true in pke_encrypt, which needs the transpose of the same matrix.
  // Row i starts at a[i * K].
  mlkem_sample_matrix<K>(a, rho, false);
  mlkem_keygen_noise<K>(s, e, sigma);
  polyvec_ntt_and_cache<K>(s, cache);
  for (int i = 0; i < K; ++i) {
    mlkem_poly_ntt(&e[i]);
  }
  for (int i = 0; i < K; ++i) {
    basemul_acc<K>(&t[i], &a[i * K], s, cache);
    // Base multiplication leaves a factor 2^-16, and no inverse NTT follows here to cancel it.
    // This step does, so that t and e have the same scale when added.
    mlkem_poly_tomont(&t[i]);
    for (int c = 0; c < kN; ++c) {
      // The product is below q and the NTT of e below 8q, so the sum stays below 9q = 29961 and
      // fits in 16 bits.
      t[i].coeffs[c] = static_cast<std::int16_t>(t[i].coeffs[c] + e[i].coeffs[c]);
    }
    mlkem_poly_reduce(&t[i]);
  }
  // After the NTT, s holds signed values below 8q, while the 12-bit encoder needs them in [0, q).
  for (auto& p : s) {
    mlkem_poly_reduce(&p);
  }
  polyvec_tobytes<K>(dk_pke, s);
  polyvec_tobytes<K>(ek, t);
  std::memcpy(ek + P::polyvec_bytes, rho, kSymBytes);

  wipe(a);
  wipe(s);
  wipe(e);
  wipe(t);
  wipe(cache);
}

// These stand outside the unnamed namespace because kpke.hpp declares them extern for other
// callers.
template void mlkem_pke_keypair_from_rho_sigma<2>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
template void mlkem_pke_keypair_from_rho_sigma<3>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
template void mlkem_pke_keypair_from_rho_sigma<4>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);

namespace {

template <int K>
int pke_keypair(std::uint8_t* ek, std::uint8_t* dk_pke, const std::uint8_t d[kSymBytes]) {
  std::uint8_t g_in[kSymBytes + 1];
  std::uint8_t g_out[2 * kSymBytes];
  std::memcpy(g_in, d, kSymBytes);
  // K is hashed along with d, so the same d gives unrelated keys in different parameter sets.
  g_in[kSymBytes] = static_cast<std::uint8_t>(K);
  SHA3_512(g_in, sizeof g_in, g_out);
  mlkem_pke_keypair_from_rho_sigma<K>(ek, dk_pke, g_out);
  wipe(g_in);
  wipe(g_out);
  return 0;
}

// Computes u = NTT⁻¹(Aᵀ·y) + e1 and v = NTT⁻¹(t·y) + e2 + mu, then compresses both. The output
// depends on nothing but m, ek and r, which lets decapsulate repeat an encryption and compare. The
// fields of ek are not checked against q here; encapsulate_with_seed does that first.
template <int K>
int pke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[kMessageBytes], const std::uint8_t* ek,
                const std::uint8_t r[kSymBytes]) {
  using P = Params<K>;
  Poly t[K];
  Poly mu;
  Poly at[K * K];
  Poly y[K];
  Poly e1[K];
  Poly e2;
  Poly u[K];
  Poly v;
  MulCache cache[K];
  polyvec_frombytes<K>(t, ek);
  mlkem_poly_frommsg(&mu, m);
  // ρ is public even when ek is read out of a decapsulation key.
  declassify(ek + P::polyvec_bytes, kSymBytes);
  mlkem_sample_matrix<K>(at, ek + P::polyvec_bytes, true);
  mlkem_encrypt_noise<K>(y, e1, &e2, r);
  // Only y needs the transform: t is stored in the NTT domain and the matrix is used there as
  // sampled.
  polyvec_ntt_and_cache<K>(y, cache);
  for (int i = 0; i < K; ++i) {
    basemul_acc<K>(&u[i], &at[i * K], y, cache);
  }
  basemul_acc<K>(&v, t, y, cache);
  // The inverse NTT also multiplies by 2^16, which cancels the 2^-16 of the base multiplication,
  // so no to-Montgomery step is needed as in key generation.
  for (int i = 0; i < K; ++i) {
    mlkem_poly_invntt(&u[i]);
  }
  mlkem_poly_invntt(&v);
  for (int c = 0; c < kN; ++c) {
    for (int i = 0; i < K; ++i) {
      u[i].coeffs[c] = static_cast<std::int16_t>(u[i].coeffs[c] + e1[i].coeffs[c]);
    }
    // The inverse NTT leaves values below 8q = 26632 and mu adds at most 1665, so with the small
    // noise the sum fits in 16 bits.
    v.coeffs[c] = static_cast<std::int16_t>(v.coeffs[c] + e2.coeffs[c] + mu.coeffs[c]);
  }
  for (int i = 0; i < K; ++i) {
    // The sums are signed, and compress is exact only on [0, q), so reduction has to precede it.
    mlkem_poly_reduce(&u[i]);
    mlkem_poly_compress<P::du>(ciphertext + i * 32 * P::du, &u[i]);
  }
  mlkem_poly_reduce(&v);
  mlkem_poly_compress<P::dv>(ciphertext + P::u_bytes, &v);

  wipe(t);
  wipe(mu);
  wipe(at);
  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
  wipe(cache);
  return 0;
}

// m′ of K-PKE.Decrypt.
template <int K>
void pke_decrypt(std::uint8_t m[kMessageBytes], const std::uint8_t* ciphertext, const std::uint8_t* dk_pke) {
  using P = Params<K>;
  Poly u[K];
  Poly v;
  Poly s[K];
  Poly w;
  MulCache cache[K];
  for (int i = 0; i < K; ++i) {
    mlkem_poly_decompress<P::du>(&u[i], ciphertext + i * 32 * P::du);
  }
  mlkem_poly_decompress<P::dv>(&v, ciphertext + P::u_bytes);
  polyvec_frombytes<K>(s, dk_pke);
  polyvec_ntt_and_cache<K>(u, cache);
  // Here s is the first operand, which may hold raw 12-bit values up to 4095, and u is the one
  // with the cache.
  basemul_acc<K>(&w, s, u, cache);
  mlkem_poly_invntt(&w);
  for (int c = 0; c < kN; ++c) {
    // v lies in [0, q) and w is below 8q in magnitude, so the difference stays within 9q and fits,
    // but it may be negative until reduced.
    w.coeffs[c] = static_cast<std::int16_t>(v.coeffs[c] - w.coeffs[c]);
  }
  mlkem_poly_reduce(&w);
  mlkem_poly_tomsg(m, &w);

  wipe(cache);
  wipe(w);
  wipe(v);
  wipe(s);
  wipe(u);
}

// FIPS 203 section 7.2: every 12-bit field of ek below q.
template <int K>
int check_public_key(const std::uint8_t* ek) {
  using P = Params<K>;
  Poly t[K];
  std::uint8_t reencoded[P::polyvec_bytes];
  polyvec_frombytes<K>(t, ek);
  for (auto& p : t) {
    mlkem_poly_reduce(&p);
  }
  polyvec_tobytes<K>(reencoded, t);
  const std::uint8_t fail = mlkem_ct_differ(reencoded, ek, sizeof reencoded);
  wipe(reencoded);
  wipe(t);
  return constant_time_declassify_int(fail) == 0 ? 0 : kModulusCheckFailed;
}

// Builds dk as s ‖ ek ‖ H(ek) ‖ z, which for K = 3 is 1152 + 1184 + 32 + 32 = 2400 bytes. The
// first half of the seed is d, the second z. The length arguments carry capacities in and exact
// lengths out.
template <int K>
int keypair_from_seed(std::uint8_t* ek, std::size_t* ek_len, std::uint8_t* dk, std::size_t* dk_len,
                      const std::uint8_t seed[kSeedBytes]) {
  using P = Params<K>;
  if (ek == nullptr || dk == nullptr || ek_len == nullptr || dk_len == nullptr || *ek_len < P::ek_bytes ||
      *dk_len < P::dk_bytes) {
    return 1;
  }
  if (pke_keypair<K>(ek, dk, seed) != 0) {
    OPENSSL_cleanse(ek, *ek_len);
    OPENSSL_cleanse(dk, *dk_len);
    return 1;
  }
  std::memcpy(dk + P::polyvec_bytes, ek, P::ek_bytes);
  SHA3_256(ek, P::ek_bytes, dk + P::polyvec_bytes + P::ek_bytes);
  std::memcpy(dk + P::dk_bytes - kSymBytes, seed + kSymBytes, kSymBytes);
  *ek_len = P::ek_bytes;
  *dk_len = P::dk_bytes;
  return 0;
}

// Derives (K, r) = G(m ‖ H(ek)), so both the secret and the encryption randomness are tied to this
// key. If the modulus check fails, neither output is written.
template <int K>
int encapsulate_with_seed(std::uint8_t* ciphertext, std::uint8_t shared_secret[kSharedSecretBytes],
                          const std::uint8_t* ek, const std::uint8_t m[kMessageBytes]) {
  using P = Params<K>;
  if (check_public_key<K>(ek) != 0) {
    return kModulusCheckFailed;
  }
  std::uint8_t g_in[2 * kSymBytes];   // m ‖ H(ek)
  std::uint8_t g_out[2 * kSymBytes];  // K ‖ r
  std::memcpy(g_in, m, kSymBytes);
  SHA3_256(ek, P::ek_bytes, g_in + kSymBytes);
  SHA3_512(g_in, sizeof g_in, g_out);
  const int status = pke_encrypt<K>(ciphertext, m, ek, g_out + kSymBytes);
  if (status == 0) {
    std::memcpy(shared_secret, g_out, kSharedSecretBytes);
  }
  wipe(g_in);
  wipe(g_out);
  return status;
}

template <int K>
int encapsulate(std::uint8_t* ciphertext, std::uint8_t shared_secret[kSharedSecretBytes], const std::uint8_t* ek) {
  std::uint8_t m[kMessageBytes];
  // m must be unpredictable, as the shared secret follows from it and the public key, so the
  // process stops rather than go on without random bytes.
  if (RAND_bytes(m, sizeof m) != 1) {
    std::abort();
  }
  const int status = encapsulate_with_seed<K>(ciphertext, shared_secret, ek, m);
  wipe(m);
  return status;
}

template <int K>
int decapsulate(std::uint8_t shared_secret[kSharedSecretBytes], const std::uint8_t* ciphertext,
                const std::uint8_t* dk) {
  using P = Params<K>;
  // These offsets mirror the layout that keypair_from_seed writes.
  const std::uint8_t* ek = dk + P::polyvec_bytes;
  const std::uint8_t* stored_hash = ek + P::ek_bytes;
  const std::uint8_t* z = stored_hash + kSymBytes;

  std::uint8_t hash[kSymBytes];
  SHA3_256(ek, P::ek_bytes, hash);
  const std::uint8_t hash_differs = mlkem_ct_differ(hash, stored_hash, sizeof hash);
  wipe(hash);
  // The check covers the embedded ek, not s or z. Its outcome is returned to the caller anyway, so
  // branching on it reveals nothing more.
  if (constant_time_declassify_int(hash_differs) != 0) {
    return kHashCheckFailed;
  }

  std::uint8_t g_in[2 * kSymBytes];                    // m′ ‖ h
  std::uint8_t g_out[2 * kSymBytes];                   // K′ ‖ r′
  std::uint8_t work[kSymBytes + P::ciphertext_bytes];  // c′, then z ‖ c
  // The recovered m′ goes straight into the first half of the hash input, and the stored hash,
  // just found equal to H(ek), fills the second.
  pke_decrypt<K>(g_in, ciphertext, dk);
  std::memcpy(g_in + kSymBytes, stored_hash, kSymBytes);
  SHA3_512(g_in, sizeof g_in, g_out);
  const int status = pke_encrypt<K>(work, g_in, ek, g_out + kSymBytes);
  if (status == 0) {
    // The comparison must come before the next lines, which reuse work and overwrite the
    // re-encrypted ciphertext.
    const std::uint8_t fail = mlkem_ct_differ(ciphertext, work, P::ciphertext_bytes);
    std::memcpy(work, z, kSymBytes);
    std::memcpy(work + kSymBytes, ciphertext, P::ciphertext_bytes);
    // The rejection secret is computed whether or not the ciphertexts match. The select then puts
    // K′ over it when fail is zero, and no branch depends on fail.
    SHAKE256(work, sizeof work, shared_secret, kSharedSecretBytes);
    mlkem_ct_select_on_fail(shared_secret, g_out, fail, kSharedSecretBytes);
  }
  wipe(work);
  wipe(g_out);
  wipe(g_in);
  return status;
}

}  // namespace

// Gives each set its externally visible functions, whose signatures must match those of the
// declaring macro in mlkem.hpp.
#define QIZ_LC_MLKEM_DEFINE_SET(set, k)                                                                            \
  int mlkem##set##_keypair_from_seed(std::uint8_t* ek, std::size_t* ek_len, std::uint8_t* dk, std::size_t* dk_len, \
                                     const std::uint8_t seed[64]) {                                                \
    return keypair_from_seed<k>(ek, ek_len, dk, dk_len, seed);                                                     \
  }                                                                                                                \
  int mlkem##set##_encapsulate_with_seed(std::uint8_t* ciphertext, std::uint8_t shared_secret[32],                 \
                                         const std::uint8_t* ek, const std::uint8_t m[32]) {                       \
    return encapsulate_with_seed<k>(ciphertext, shared_secret, ek, m);                                             \
  }                                                                                                                \
  int mlkem##set##_encapsulate(std::uint8_t* ciphertext, std::uint8_t shared_secret[32], const std::uint8_t* ek) { \
    return encapsulate<k>(ciphertext, shared_secret, ek);                                                          \
  }                                                                                                                \
  int mlkem##set##_decapsulate(std::uint8_t shared_secret[32], const std::uint8_t* ciphertext,                     \
                               const std::uint8_t* dk) {                                                           \
    return decapsulate<k>(shared_secret, ciphertext, dk);                                                          \
  }                                                                                                                \
  int mlkem##set##_pke_keypair(std::uint8_t* ek, std::uint8_t* dk_pke, const std::uint8_t d[32]) {                 \
    return pke_keypair<k>(ek, dk_pke, d);                                                                          \
  }                                                                                                                \
  int mlkem##set##_pke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[32], const std::uint8_t* ek,         \
                               const std::uint8_t r[32]) {                                                         \
    return pke_encrypt<k>(ciphertext, m, ek, r);                                                                   \
  }                                                                                                                \
  int mlkem##set##_check_public_key(const std::uint8_t* ek) { return check_public_key<k>(ek); }

// The set number is 256·K, so the two arguments must change together.
QIZ_LC_MLKEM_DEFINE_SET(512, 2)
QIZ_LC_MLKEM_DEFINE_SET(768, 3)
QIZ_LC_MLKEM_DEFINE_SET(1024, 4)

#undef QIZ_LC_MLKEM_DEFINE_SET

}  // namespace qiz::lc::mlkem
