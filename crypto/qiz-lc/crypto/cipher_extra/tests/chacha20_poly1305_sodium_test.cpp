// ChaCha20-Poly1305, Poly1305 and ChaCha20 against libsodium's
// crypto_aead_chacha20poly1305_ietf, crypto_onetimeauth_poly1305 and
// crypto_stream_chacha20_ietf_xor_ic.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/chacha.h>
#include <qiz-lc/poly1305.h>
#include <sodium.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedAead;

// Lengths sit on and beside multiples of the 64-byte ChaCha20 block, where code that handles
// several blocks at once changes path. 16385 leaves a single byte after 256 full blocks.
constexpr std::size_t kInLengths[] = {0, 1, 63, 64, 65, 127, 128, 129, 191, 192, 255, 256, 257, 383, 384,
                                      385, 511, 512, 513, 767, 768, 1000, 1024, 2048, 4096, 16384, 16385};

TEST(QizLcChaChaPolySodium, SealsAndOpensLikeLibsodium) {
  // sodium_init returns 1 when the library was already initialised, as when the other test ran
  // first in this process; just a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed gives the same keys and messages on each run, so a failing length can be
  // reproduced.
  std::mt19937_64 rng(8439);
  for (std::size_t in_len : kInLengths) {
    for (std::size_t ad_len : {0, 1, 15, 16, 17}) {
      SCOPED_TRACE(std::to_string(in_len) + "/" + std::to_string(ad_len));
      const Bytes key = random_bytes(rng, crypto_aead_chacha20poly1305_ietf_KEYBYTES);
      const Bytes nonce = random_bytes(rng, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
      const Bytes ad = random_bytes(rng, ad_len);
      const Bytes msg = random_bytes(rng, in_len);
      // libsodium's combined mode appends the 16-byte tag to the ciphertext, the same layout
      // aead.seal returns, so the two compare whole.
      Bytes peer(msg.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
      unsigned long long peer_len = 0;
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(peer.data(), &peer_len, msg.data(), msg.size(), ad.data(),
                                                          ad.size(), nullptr, nonce.data(), key.data()),
                0);
      ScopedAead aead;
      ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
      EXPECT_EQ(aead.seal(nonce, msg, ad), peer);
      // Opening libsodium's output, not our own, keeps an error shared by seal and open from
      // cancelling out.
      EXPECT_EQ(aead.open(nonce, peer, ad), msg);
    }
  }
}

// Checks the two primitives apart from the AEAD, so a failure in the test above can be traced to
// one of them or to how they are combined.
TEST(QizLcChaChaPolySodium, Poly1305AndChaCha20LikeLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(1305);
  for (std::size_t len : kInLengths) {
    SCOPED_TRACE(len);
    const Bytes key = random_bytes(rng, 32);
    const Bytes msg = random_bytes(rng, len);
    Bytes peer_tag(crypto_onetimeauth_poly1305_BYTES);
    ASSERT_EQ(crypto_onetimeauth_poly1305(peer_tag.data(), msg.data(), msg.size(), key.data()), 0);
    poly1305_state state;
    CRYPTO_poly1305_init(&state, key.data());
    CRYPTO_poly1305_update(&state, msg.data(), msg.size());
    Bytes tag(16);
    CRYPTO_poly1305_finish(&state, tag.data());
    EXPECT_EQ(tag, peer_tag);
    if (len == 0) {
      continue;  // libsodium's stream declares its buffers non-null
    }

    const Bytes nonce = random_bytes(rng, 12);
    // A random starting block exercises the whole 32-bit counter, where the AEAD always starts the
    // message at 1.
    const auto counter = static_cast<std::uint32_t>(rng());
    Bytes peer_stream(len);
    ASSERT_EQ(crypto_stream_chacha20_ietf_xor_ic(peer_stream.data(), msg.data(), msg.size(), nonce.data(), counter,
                                                 key.data()),
              0);
    Bytes stream(len);
    CRYPTO_chacha_20(stream.data(), msg.data(), msg.size(), key.data(), nonce.data(), counter);
    EXPECT_EQ(stream, peer_stream);
  }
}

}  // namespace
