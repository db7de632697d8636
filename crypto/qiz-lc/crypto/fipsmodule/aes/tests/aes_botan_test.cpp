// Every reachable AES back end against Botan's AES and its counter mode with
// a 32-bit big-endian counter, on random keys, blocks and counters near the
// wrap.
#include <random>
#include <string>

#include <botan/block_cipher.h>
#include <botan/stream_cipher.h>
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/tests/aes_backends.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::aes_backends;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using qiz::lc::aes::Backend;

// A single schedule variable serves both directions for each back end, so the order matters: block
// encryption and counter mode run while it holds the encryption schedule, and set_decrypt_key then
// overwrites it for the decryption check.
TEST(QizLcAesBotan, BlocksAndCounterModeAgree) {
  std::mt19937_64 rng(13);
  for (int bits : {128, 192, 256}) {
    const std::string name = "AES-" + std::to_string(bits);
    const auto peer = Botan::BlockCipher::create_or_throw(name);
    // The 4 limits Botan's counter to the last four bytes of the iv. With a counter as wide as the
    // block, the step after ffffffff would carry into byte 11 and disagree with the rule that
    // Ctr32Fn states.
    const auto peer_ctr = Botan::StreamCipher::create_or_throw("CTR-BE(" + name + ",4)");
    for (int trial = 0; trial < 16; ++trial) {
      const Bytes key = random_bytes(rng, static_cast<std::size_t>(bits / 8));
      const Bytes block = random_bytes(rng, 16);
      Bytes ivec = random_bytes(rng, 16);
      ivec[12] = ivec[13] = ivec[14] = 0xff;  // the counter wraps within a few blocks
      // Trial 0 has one block and trial 15 has sixteen, so batches and their tails of differing
      // lengths are compared.
      const std::size_t blocks = static_cast<std::size_t>(trial) + 1;
      const Bytes data = random_bytes(rng, 16 * blocks);
      peer->set_key(key.data(), key.size());
      Bytes expected_ct(16);
      Bytes expected_pt(16);
      peer->encrypt(block.data(), expected_ct.data());
      peer->decrypt(block.data(), expected_pt.data());
      peer_ctr->set_key(key.data(), key.size());
      // Botan needs the key before the iv, so these two calls cannot be swapped.
      peer_ctr->set_iv(ivec.data(), ivec.size());
      Bytes expected_ctr(data.size());
      peer_ctr->cipher(data.data(), expected_ctr.data(), data.size());
      for (const Backend* backend : aes_backends()) {
        SCOPED_TRACE(std::string(backend->name) + " " + name + " trial " + std::to_string(trial));
        AES_KEY schedule;
        ASSERT_EQ(backend->set_encrypt_key(key.data(), bits, &schedule), 0);
        Bytes out(16);
        backend->encrypt(block.data(), out.data(), &schedule);
        EXPECT_EQ(out, expected_ct);
        Bytes ctr(data.size());
        backend->ctr32_encrypt_blocks(data.data(), ctr.data(), blocks, &schedule, ivec.data());
        EXPECT_EQ(ctr, expected_ctr);
        ASSERT_EQ(backend->set_decrypt_key(key.data(), bits, &schedule), 0);
        // The input is the random block again, not the ciphertext from above, so decryption is
        // held to Botan's answer by itself and not merely to undoing this back end's own
        // encryption.
        backend->decrypt(block.data(), out.data(), &schedule);
        EXPECT_EQ(out, expected_pt);
      }
    }
  }
}

}  // namespace
