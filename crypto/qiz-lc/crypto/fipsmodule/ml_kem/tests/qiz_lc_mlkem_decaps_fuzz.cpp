// Decapsulates arbitrary bytes at the exact sizes: the first byte picks the
// set and whether the rest is a ciphertext under a fixed valid key or a
// decapsulation key for a fixed ciphertext. Ciphertexts always give 0;
// stored keys give 0 or the hash-check failure, with the secret untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/mlkem.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/params.hpp"

namespace {

namespace mlkem = qiz::lc::mlkem;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Set {
  std::size_t ek_bytes;
  std::size_t dk_bytes;
  std::size_t ciphertext_bytes;
  int (*keypair)(std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*, const std::uint8_t*);
  int (*encapsulate)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*decapsulate)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
};

template <int K>
constexpr Set describe(decltype(Set::keypair) keypair, decltype(Set::encapsulate) encapsulate,
                       decltype(Set::decapsulate) decapsulate) {
  using P = mlkem::Params<K>;
  return {P::ek_bytes, P::dk_bytes, P::ciphertext_bytes, keypair, encapsulate, decapsulate};
}

constexpr Set kSets[] = {
    describe<2>(mlkem::mlkem512_keypair_from_seed, mlkem::mlkem512_encapsulate_with_seed,
                mlkem::mlkem512_decapsulate),
    describe<3>(mlkem::mlkem768_keypair_from_seed, mlkem::mlkem768_encapsulate_with_seed,
                mlkem::mlkem768_decapsulate),
    describe<4>(mlkem::mlkem1024_keypair_from_seed, mlkem::mlkem1024_encapsulate_with_seed,
                mlkem::mlkem1024_decapsulate),
};

// The rest of the input cut or zero-padded to len bytes.
std::vector<std::uint8_t> exact(const std::uint8_t* data, std::size_t size, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  std::memcpy(out.data(), data, size < len ? size : len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Set& set = kSets[data[0] % 3];
  const bool fuzz_key = (data[0] / 3) % 2 == 1;
  std::vector<std::uint8_t> ek(set.ek_bytes);
  std::vector<std::uint8_t> dk(set.dk_bytes);
  std::vector<std::uint8_t> ciphertext(set.ciphertext_bytes);
  std::size_t ek_len = ek.size();
  std::size_t dk_len = dk.size();
  const std::uint8_t seed[mlkem::kSeedBytes] = {7};
  const std::uint8_t m[32] = {9};
  std::uint8_t sent[32];
  check(set.keypair(ek.data(), &ek_len, dk.data(), &dk_len, seed) == 0);
  check(set.encapsulate(ciphertext.data(), sent, ek.data(), m) == 0);

  std::uint8_t secret[32];
  std::memset(secret, 0xA5, sizeof secret);
  if (fuzz_key) {
    const auto fuzzed = exact(data + 1, size - 1, set.dk_bytes);
    const int status = set.decapsulate(secret, ciphertext.data(), fuzzed.data());
    check(status == 0 || status == mlkem::kHashCheckFailed);
    if (status != 0) {
      for (const std::uint8_t byte : secret) {
        check(byte == 0xA5);
      }
    }
  } else {
    const auto fuzzed = exact(data + 1, size - 1, set.ciphertext_bytes);
    check(set.decapsulate(secret, fuzzed.data(), dk.data()) == 0);
  }
  return 0;
}
