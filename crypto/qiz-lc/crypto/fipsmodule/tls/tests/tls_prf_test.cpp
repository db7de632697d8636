// The TLS PRF's structure: P_hash XORs into its output, the TLS 1.2 PRF is
// one P_hash, and the TLS 1.0 PRF combines P_MD5 and P_SHA1 over halves of
// the secret that share the middle byte. Known answers come from Botan
// (qiz_lc_hmac_botan_test).
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/tls_prf.h>

#include "crypto/qiz-lc/crypto/fipsmodule/tls/internal.hpp"
#include "crypto/testing/random.hpp"

namespace {

using namespace kelvo::crypto::testing;

// Listed as characters so that no terminating zero byte becomes part of the label.
const Bytes kLabel = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};

// The buffer is taken by value, so the caller keeps the original to compare with the XORed result.
Bytes p_hash_into(Bytes buffer, const EVP_MD* md, const Bytes& secret, const Bytes& seed1, const Bytes& seed2) {
  EXPECT_EQ(tls1_P_hash(buffer.data(), buffer.size(), md, secret.data(), secret.size(), kLabel.data(), kLabel.size(),
                        seed1.data(), seed1.size(), seed2.data(), seed2.size()),
            1);
  return buffer;
}

Bytes prf(const EVP_MD* md, std::size_t len, const Bytes& secret, const Bytes& seed1, const Bytes& seed2) {
  // The non-zero fill would show through if the PRF XORed into the buffer without clearing it
  // first.
  Bytes out(len, 0xa5);
  EXPECT_EQ(CRYPTO_tls1_prf(md, out.data(), out.size(), secret.data(), secret.size(), kLabel.data(), kLabel.size(),
                            seed1.data(), seed1.size(), seed2.data(), seed2.size()),
            1);
  return out;
}

TEST(QizLcTlsPrf, PHashXorsSoTwiceRestoresTheBuffer) {
  std::mt19937_64 rng(0x9a5);
  const Bytes secret = random_bytes(rng, 48);
  const Bytes seed = random_bytes(rng, 64);
  // The lengths straddle SHA-256's 32-byte digest: 31 and 32 take one round, 33 takes two, and 100
  // takes four with a 4-byte tail.
  for (const std::size_t len : {1, 31, 32, 33, 100}) {
    const Bytes buffer = random_bytes(rng, len);
    const Bytes once = p_hash_into(buffer, EVP_sha256(), secret, seed, {});
    // For a single byte the mask could be zero by chance; the fixed generator seed gives the same
    // outcome on every run.
    EXPECT_NE(once, buffer);
    EXPECT_EQ(p_hash_into(once, EVP_sha256(), secret, seed, {}), buffer) << len;
    // Into zeros it is the expansion itself, which is what the PRF writes.
    EXPECT_EQ(p_hash_into(Bytes(len), EVP_sha256(), secret, seed, {}), prf(EVP_sha256(), len, secret, seed, {}));
  }
}

TEST(QizLcTlsPrf, SeedPiecesAreConcatenated) {
  const Bytes secret = {1, 2, 3};
  const Bytes seed = {4, 5, 6, 7, 8};
  // 100 bytes of SHA-384 output take three rounds of 48, so the seed pieces are absorbed again for
  // each block and not just for A(1).
  const Bytes whole = prf(EVP_sha384(), 100, secret, seed, {});
  EXPECT_EQ(prf(EVP_sha384(), 100, secret, {4, 5}, {6, 7, 8}), whole);
  // An empty first piece must add nothing to the hash, so moving the whole seed to the second
  // place changes nothing.
  EXPECT_EQ(prf(EVP_sha384(), 100, secret, {}, seed), whole);
}

TEST(QizLcTlsPrf, Md5Sha1HalvesShareTheMiddleByteOfAnOddSecret) {
  std::mt19937_64 rng(47);
  const Bytes seed = random_bytes(rng, 64);
  // 47 makes two 24-byte halves that share byte 23, 48 splits evenly, and 1 gives half = 0, so
  // both hashes get the whole secret.
  for (const std::size_t secret_len : {47, 48, 1}) {
    const Bytes secret = random_bytes(rng, secret_len);
    const std::size_t half = secret_len / 2;
    const Bytes first(secret.begin(), secret.end() - static_cast<std::ptrdiff_t>(half));
    const Bytes second(secret.begin() + static_cast<std::ptrdiff_t>(half), secret.end());
    // The inner call writes P_MD5 into zeros and the outer one XORs P_SHA1 over it. At 104 bytes
    // both end in a partial block: MD5 uses 8 of its seventh 16 bytes, SHA-1 uses 4 of its sixth
    // 20.
    const Bytes expected = p_hash_into(p_hash_into(Bytes(104), EVP_md5(), first, seed, {}), EVP_sha1(), second, seed, {});
    EXPECT_EQ(prf(EVP_md5_sha1(), 104, secret, seed, {}), expected) << secret_len;
  }
}

TEST(QizLcTlsPrf, NoOutputTouchesNothingAndFailureLeavesZeros) {
  const Bytes secret = {1};
  std::uint8_t untouched = 0x5a;
  EXPECT_EQ(CRYPTO_tls1_prf(EVP_sha256(), &untouched, 0, secret.data(), secret.size(), nullptr, 0, nullptr, 0,
                            nullptr, 0),
            1);
  EXPECT_EQ(untouched, 0x5a);
  // HMAC has no RIPEMD-160.
  Bytes out(40, 0x5a);
  EXPECT_EQ(CRYPTO_tls1_prf(EVP_ripemd160(), out.data(), out.size(), secret.data(), secret.size(), nullptr, 0,
                            nullptr, 0, nullptr, 0),
            0);
  // The buffer held 0x5a before the call, so zeros here prove that the failure path cleared it.
  EXPECT_EQ(out, Bytes(40));
}

}  // namespace
