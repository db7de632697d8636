// HMAC, HKDF and the TLS PRF against Botan (and HMAC-SHA-256/512 against
// libsodium) on random inputs. Botan 2 has no SHA-512/224: that HMAC is
// checked against RFC 2104's formula over the library's own digest, which
// has its own known-answer tests.
#include <algorithm>
#include <random>
#include <string>

#include <botan/kdf.h>
#include <botan/mac.h>
#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/hkdf.h>
#include <qiz-lc/tls_prf.h>
#include <sodium.h>

#include "crypto/qiz-lc/crypto/fipsmodule/hmac/tests/hmac_testing.hpp"
#include "crypto/testing/random.hpp"

namespace qiz::lc::hmac_testing {
namespace {

using kelvo::crypto::testing::random_bytes;

// Compares HMAC, HKDF and the TLS PRF with independent implementations on random inputs. The
// wrappers give each outside library a form that takes and returns plain bytes, so a test reduces
// to comparing two results. The HMAC tests go through the shared hmac helper, in one of them with
// random cut points, while the HKDF and PRF tests call the library directly. Each test seeds its
// own generator with a constant, so a failure repeats on the next run, but adding or moving a draw
// changes the inputs that follow it.
Bytes botan_hmac(const std::string& hash, const Bytes& key, const Bytes& message) {
  const auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(" + hash + ")");
  mac->set_key(key.data(), key.size());
  mac->update(message.data(), message.size());
  const auto out = mac->final();
  return Bytes(out.begin(), out.end());
}

// Botan's KDF interface: the secret, a salt (the TLS seed) and a label (the
// HKDF info, the TLS label).
Bytes botan_kdf(const std::string& name, std::size_t len, const Bytes& secret, const Bytes& salt,
                const Bytes& label) {
  // An unknown algorithm name throws, so a row that Botan does not support fails the test instead
  // of being skipped.
  const auto kdf = Botan::KDF::create_or_throw(name);
  const auto out =
      kdf->derive_key(len, secret.data(), secret.size(), salt.data(), salt.size(), label.data(), label.size());
  return Bytes(out.begin(), out.end());
}

// libsodium declares its pointers never null, even for no bytes.
const unsigned char* never_null(const Bytes& bytes) {
  // Static, so the address outlives this call. The length passed beside it is 0, so the byte only
  // lends its address.
  static const unsigned char kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

// State is deduced from all three function pointers, so mixing the SHA-256 and SHA-512 families
// does not compile where their state types differ. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
template <typename State>
Bytes sodium_hmac(int (*init)(State*, const unsigned char*, size_t),
                  int (*update)(State*, const unsigned char*, unsigned long long), int (*final)(State*, unsigned char*),
                  std::size_t len, const Bytes& key, const Bytes& message) {
  State state;
  Bytes out(len);
  EXPECT_EQ(init(&state, never_null(key), key.size()), 0);
  EXPECT_EQ(update(&state, never_null(message), message.size()), 0);
  EXPECT_EQ(final(&state, out.data()), 0);
  return out;
}

// Draws three positions from 0 to len, both included, and sorts them so they run forward through
// the message. They may coincide or lie at an end: for 10 bytes, the cuts 0, 4 and 4 mark pieces
// of 0, 4, 0 and 6 bytes. The + 1 also keeps the modulus above zero for an empty message.
std::vector<std::size_t> random_cuts(std::mt19937_64& rng, std::size_t len) {
  std::vector<std::size_t> cuts = {rng() % (len + 1), rng() % (len + 1), rng() % (len + 1)};
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST(QizLcHmacBotan, EveryTableDigestOnKeysUpTo200Bytes) {
  const struct {
    const char* botan;  // null: RFC 2104's formula instead
    const EVP_MD* (*md)();
  } rows[] = {
      {"SHA-256", EVP_sha256},        {"SHA-1", EVP_sha1},           {"SHA-384", EVP_sha384},
      {"SHA-512", EVP_sha512},        {"MD5", EVP_md5},              {"SHA-224", EVP_sha224},
      {nullptr, EVP_sha512_224},      {"SHA-512-256", EVP_sha512_256}, {"SHA-3(224)", EVP_sha3_224},
      {"SHA-3(256)", EVP_sha3_256},   {"SHA-3(384)", EVP_sha3_384},  {"SHA-3(512)", EVP_sha3_512},
  };
  std::mt19937_64 rng(0x4a11);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.botan == nullptr ? "SHA-512/224" : row.botan);
    const EVP_MD* md = row.md();
    // Goes past the largest block in the table, 144 bytes for SHA3-224, so each digest is tried
    // both with keys used directly and with keys that are hashed first. SHA-256 changes over
    // between 64 and 65 bytes, SHA-512 between 128 and 129.
    for (std::size_t key_len = 0; key_len <= 200; ++key_len) {
      const Bytes key = random_bytes(rng, key_len);
      const Bytes message = random_bytes(rng, rng() % 400);
      const Bytes expected =
          row.botan == nullptr ? hmac_formula(md, key, message) : botan_hmac(row.botan, key, message);
      ASSERT_EQ(hmac(md, key, message, random_cuts(rng, message.size())), expected) << "key length " << key_len;
    }
  }
}

TEST(QizLcHmacSodium, Sha256AndSha512OnKeysOfAnyLength) {
  // sodium_init returns 1 when the library was initialised before, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(0x50d1);
  // Covers the empty key and both sides of the two block sizes: 64 and 65 for SHA-256, 128 and 129
  // for SHA-512.
  for (const std::size_t key_len : {0, 1, 32, 64, 65, 128, 129, 300}) {
    const Bytes key = random_bytes(rng, key_len);
    const Bytes message = random_bytes(rng, rng() % 1000);

    EXPECT_EQ(hmac(EVP_sha256(), key, message),
              sodium_hmac(crypto_auth_hmacsha256_init, crypto_auth_hmacsha256_update, crypto_auth_hmacsha256_final,
                          crypto_auth_hmacsha256_BYTES, key, message))
        << key_len;
    EXPECT_EQ(hmac(EVP_sha512(), key, message),
              sodium_hmac(crypto_auth_hmacsha512_init, crypto_auth_hmacsha512_update, crypto_auth_hmacsha512_final,
                          crypto_auth_hmacsha512_BYTES, key, message))
        << key_len;
  }
}

// HKDF's output of one length is the first bytes of any longer output, so
// Botan's longest output serves every length.
TEST(QizLcHkdfBotan, EveryLengthUpTo255Blocks) {
  std::mt19937_64 rng(0x4bdf);
  const struct {
    const char* botan;
    const EVP_MD* (*md)();
  } rows[] = {{"HKDF(SHA-256)", EVP_sha256}, {"HKDF(SHA-384)", EVP_sha384}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.botan);
    // The secret has at least one byte, while the salt and info may come out empty.
    const Bytes secret = random_bytes(rng, 1 + rng() % 80);
    const Bytes salt = random_bytes(rng, rng() % 80);
    const Bytes info = random_bytes(rng, rng() % 80);
    // The limit for SHA-256 is 255 * 32 = 8160 bytes. SHA-384 would allow 255 * 48 = 12240, so its
    // row ends after 170 of its blocks.
    constexpr std::size_t kMax = 8160;
    const Bytes expected = botan_kdf(row.botan, kMax, secret, salt, info);
    ASSERT_EQ(expected.size(), kMax);
    Bytes out(kMax);
    // Starts at 0, since a request for no bytes must succeed too.
    for (std::size_t len = 0; len <= kMax; ++len) {
      ASSERT_EQ(HKDF(out.data(), len, row.md(), secret.data(), secret.size(), salt.data(), salt.size(), info.data(),
                     info.size()),
                1);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), expected.begin()))
          << "length " << len;
    }
  }
}

TEST(QizLcTlsPrfBotan, Tls12AndTls10PrfsOnOddAndEvenSecrets) {
  std::mt19937_64 rng(0x7152);
  const struct {
    const char* botan;
    const EVP_MD* (*md)();
  } rows[] = {{"TLS-12-PRF(SHA-256)", EVP_sha256}, {"TLS-12-PRF(SHA-384)", EVP_sha384}, {"TLS-PRF", EVP_md5_sha1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.botan);
    // The TLS 1.0 PRF gives one half of the secret to MD5 and the other to SHA-1, and with an odd
    // length the halves share the middle byte. A secret of 47 bytes gives two halves of 24, and
    // one of 1 byte gives the same byte to both.
    for (const std::size_t secret_len : {1, 2, 47, 48, 64, 131}) {
      // 16 and 20 are exactly one MD5 and one SHA-1 output, while 1, 12 and 47 end inside a block,
      // so both whole and cut last blocks are checked.
      for (const std::size_t out_len : {1, 12, 16, 20, 47, 104, 1000}) {
        const Bytes secret = random_bytes(rng, secret_len);
        const Bytes label = random_bytes(rng, rng() % 40);
        const Bytes seed1 = random_bytes(rng, rng() % 64);
        const Bytes seed2 = random_bytes(rng, rng() % 64);
        // Botan takes one seed where CRYPTO_tls1_prf takes two, so the expected value is computed
        // over seed1 followed by seed2. Either part may be empty.
        Bytes seed = seed1;
        seed.insert(seed.end(), seed2.begin(), seed2.end());
        Bytes out(out_len);
        ASSERT_EQ(CRYPTO_tls1_prf(row.md(), out.data(), out.size(), secret.data(), secret.size(), label.data(),
                                  label.size(), seed1.data(), seed1.size(), seed2.data(), seed2.size()),
                  1);
        EXPECT_EQ(out, botan_kdf(row.botan, out_len, secret, seed, label)) << secret_len << " " << out_len;
      }
    }
  }
}

}  // namespace
}  // namespace qiz::lc::hmac_testing
