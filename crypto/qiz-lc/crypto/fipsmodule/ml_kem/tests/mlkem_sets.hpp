// The three parameter sets as one table, so each test runs over all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/kpke.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/mlkem.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/params.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/set_sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"
#include "crypto/testing/hex.hpp"

namespace mlkem_testing {

namespace mlkem = qiz::lc::mlkem;
using kelvo::crypto::testing::Bytes;

// Fills output buffers that a refused call must leave alone.
inline constexpr std::uint8_t kGuard = 0xA5;

struct MlkemSet {
  std::string name;  // as in the vector files: ML-KEM-512 …
  int k;
  std::size_t ek_bytes;
  std::size_t dk_bytes;
  std::size_t ciphertext_bytes;
  int (*keypair_from_seed)(std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*, const std::uint8_t*);
  int (*encapsulate_with_seed)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*encapsulate)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  int (*decapsulate)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*pke_keypair)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  int (*pke_encrypt)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*check_public_key)(const std::uint8_t*);
  void (*pke_keypair_from_rho_sigma)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  void (*sample_matrix)(mlkem::Poly*, const std::uint8_t*, bool);
  void (*keygen_noise)(mlkem::Poly*, mlkem::Poly*, const std::uint8_t*);
  void (*encrypt_noise)(mlkem::Poly*, mlkem::Poly*, mlkem::Poly*, const std::uint8_t*);

  std::size_t polyvec_bytes() const { return mlkem::kPolyBytes * static_cast<std::size_t>(k); }
};

inline std::ostream& operator<<(std::ostream& out, const MlkemSet& set) { return out << set.name; }

template <int K>
MlkemSet describe(std::string name, decltype(MlkemSet::keypair_from_seed) keypair,
                  decltype(MlkemSet::encapsulate_with_seed) encapsulate_with_seed,
                  decltype(MlkemSet::encapsulate) encapsulate, decltype(MlkemSet::decapsulate) decapsulate,
                  decltype(MlkemSet::pke_keypair) pke_keypair, decltype(MlkemSet::pke_encrypt) pke_encrypt,
                  decltype(MlkemSet::check_public_key) check_public_key) {
  using P = mlkem::Params<K>;
  return {std::move(name),
          K,
          P::ek_bytes,
          P::dk_bytes,
          P::ciphertext_bytes,
          keypair,
          encapsulate_with_seed,
          encapsulate,
          decapsulate,
          pke_keypair,
          pke_encrypt,
          check_public_key,
          &mlkem::mlkem_pke_keypair_from_rho_sigma<K>,
          &mlkem::mlkem_sample_matrix<K>,
          &mlkem::mlkem_keygen_noise<K>,
          &mlkem::mlkem_encrypt_noise<K>};
}

inline std::vector<MlkemSet> mlkem_sets() {
  return {
      describe<2>("ML-KEM-512", mlkem::mlkem512_keypair_from_seed, mlkem::mlkem512_encapsulate_with_seed,
                  mlkem::mlkem512_encapsulate, mlkem::mlkem512_decapsulate, mlkem::mlkem512_pke_keypair,
                  mlkem::mlkem512_pke_encrypt, mlkem::mlkem512_check_public_key),
      describe<3>("ML-KEM-768", mlkem::mlkem768_keypair_from_seed, mlkem::mlkem768_encapsulate_with_seed,
                  mlkem::mlkem768_encapsulate, mlkem::mlkem768_decapsulate, mlkem::mlkem768_pke_keypair,
                  mlkem::mlkem768_pke_encrypt, mlkem::mlkem768_check_public_key),
      describe<4>("ML-KEM-1024", mlkem::mlkem1024_keypair_from_seed, mlkem::mlkem1024_encapsulate_with_seed,
                  mlkem::mlkem1024_encapsulate, mlkem::mlkem1024_decapsulate, mlkem::mlkem1024_pke_keypair,
                  mlkem::mlkem1024_pke_encrypt, mlkem::mlkem1024_check_public_key),
  };
}

inline std::string set_test_name(const MlkemSet& set) {
  std::string name;
  for (const char c : set.name) {
    if (c != '-') {
      name += c;
    }
  }
  return name;
}

// ByteEncode12 of polynomials after reducing copies of them.
inline Bytes encode_polys(const mlkem::Poly* polys, int count) {
  Bytes out(mlkem::kPolyBytes * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    mlkem::Poly p = polys[i];
    mlkem::mlkem_poly_reduce(&p);
    mlkem::mlkem_poly_tobytes(out.data() + mlkem::kPolyBytes * static_cast<std::size_t>(i), &p);
  }
  return out;
}

// A generated key pair with the buffers a caller would hold.
struct KeyPair {
  Bytes ek;
  Bytes dk;
};

inline KeyPair key_pair(const MlkemSet& set, const Bytes& seed) {
  KeyPair keys{Bytes(set.ek_bytes), Bytes(set.dk_bytes)};
  std::size_t ek_len = keys.ek.size();
  std::size_t dk_len = keys.dk.size();
  if (set.keypair_from_seed(keys.ek.data(), &ek_len, keys.dk.data(), &dk_len, seed.data()) != 0) {
    keys = {};
  }
  return keys;
}

// ML-KEM.KeyGen as the FIPS 203 draft had it, with G over d alone: the
// derivation the CCTV files were made with.
inline KeyPair draft_key_pair(const MlkemSet& set, const Bytes& d, const Bytes& z) {
  std::uint8_t rho_sigma[64];
  SHA3_512(d.data(), d.size(), rho_sigma);
  KeyPair keys{Bytes(set.ek_bytes), Bytes(set.polyvec_bytes())};
  set.pke_keypair_from_rho_sigma(keys.ek.data(), keys.dk.data(), rho_sigma);
  keys.dk.insert(keys.dk.end(), keys.ek.begin(), keys.ek.end());
  keys.dk.resize(keys.dk.size() + 32);
  SHA3_256(keys.ek.data(), keys.ek.size(), keys.dk.data() + keys.dk.size() - 32);
  keys.dk.insert(keys.dk.end(), z.begin(), z.end());
  return keys;
}

}  // namespace mlkem_testing
