// AES-256-GCM against libsodium's crypto_aead_aes256gcm (12-byte nonces,
// 16-byte tags; it needs the processor's AES instructions) in both
// directions.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedAead;

TEST(QizLcAesGcmSodium, SealsAndOpensLikeLibsodium) {
  // Returns 0 on first use and 1 when already initialised, so only a negative value is a failure.
  // It has to run before the availability query, which relies on the processor detection done
  // here.
  ASSERT_GE(sodium_init(), 0);
  if (crypto_aead_aes256gcm_is_available() == 0) {
    GTEST_SKIP() << "libsodium's AES-GCM needs the AES instructions";
  }
  std::mt19937_64 rng(256);
  for (std::size_t len : {0, 1, 15, 16, 17, 255, 256, 257, 3071, 3073, 16400}) {
    SCOPED_TRACE(len);
    const Bytes key = random_bytes(rng, crypto_aead_aes256gcm_KEYBYTES);
    const Bytes nonce = random_bytes(rng, crypto_aead_aes256gcm_NPUBBYTES);
    // Varies the additional data with the message length: none for 0, 33 bytes for 255, 9 bytes
    // for 16400.
    const Bytes ad = random_bytes(rng, len % 37);
    const Bytes msg = random_bytes(rng, len);
    Bytes peer(msg.size() + crypto_aead_aes256gcm_ABYTES);
    unsigned long long peer_len = 0;
    ASSERT_EQ(crypto_aead_aes256gcm_encrypt(peer.data(), &peer_len, msg.data(), msg.size(), ad.data(), ad.size(),
                                            nullptr, nonce.data(), key.data()),
              0);
    ScopedAead aead;
    ASSERT_TRUE(aead.init(EVP_aead_aes_256_gcm(), key));
    EXPECT_EQ(aead.seal(nonce, msg, ad), peer);
    EXPECT_EQ(aead.open(nonce, peer, ad), msg);

    Bytes forged = peer;
    // The buffer is 16 bytes longer than the message, so the index is valid even for length 0,
    // where it hits the first tag byte. For the other lengths it lands in the ciphertext, such as
    // byte 8 of 17.
    forged[len / 2] ^= 0x80;
    EXPECT_EQ(aead.open(nonce, forged, ad), std::nullopt);
    Bytes opened(msg.size());
    unsigned long long opened_len = 0;
    // Both libraries have to reject the same forgery.
    EXPECT_NE(crypto_aead_aes256gcm_decrypt(opened.data(), &opened_len, nullptr, forged.data(), forged.size(),
                                            ad.data(), ad.size(), nonce.data(), key.data()),
              0);
  }
}

}  // namespace
