// The CTR_DRBG against a plain transcription of SP 800-90A (AES-256, no
// derivation function) over the AES front end, on random inputs and output
// lengths around the block and piece sizes; and its refusals.
#include "crypto/qiz-lc/crypto/fipsmodule/rand/ctr_drbg.hpp"

#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/aes.h>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;

// SP 800-90A section 10.2.1, one block at a time.
class ReferenceDrbg {
 public:
  // The personalization is XORed over the front of the 48-byte entropy, which treats a shorter one
  // as zero-padded. It must not exceed 48 bytes, or the loop would index past the seed.
  ReferenceDrbg(const Bytes& entropy, const Bytes& personalization) {
    Bytes seed = entropy;
    for (std::size_t i = 0; i < personalization.size(); ++i) {
      seed[i] ^= personalization[i];
    }
    update(seed);
  }

  // Differs from construction only in its starting point: update runs under the current key and V,
  // so the result still depends on everything drawn before.
  void reseed(const Bytes& entropy, const Bytes& additional) {
    Bytes seed = entropy;
    for (std::size_t i = 0; i < additional.size(); ++i) {
      seed[i] ^= additional[i];
    }
    update(seed);
  }

  // Additional input is used twice, before and after the output. When empty, the first update is
  // skipped but the last still runs on 48 zero bytes, so even a request for 0 bytes changes the
  // state.
  Bytes generate(std::size_t len, Bytes additional) {
    if (!additional.empty()) {
      update(additional);
    }
    Bytes out;
    while (out.size() < len) {
      increment();
      const Bytes block = encrypt_v();
      out.insert(out.end(), block.begin(), block.end());
    }
    // Drops the unused tail of the last block: for 17 bytes two blocks are made and 15 bytes
    // thrown away.
    out.resize(len);
    additional.resize(48);
    update(additional);
    return out;
  }

 private:
  // Counts in the last four bytes only, big-endian, with the work done in the loop condition. A
  // tail of 00 00 00 ff becomes 00 00 01 00; ff ff ff ff wraps to zero without carrying into byte
  // 11.
  void increment() {
    for (int i = 15; i >= 12 && ++v_[i] == 0; --i) {
    }
  }
  Bytes encrypt_v() {
    Bytes block(16);
    AES_encrypt(v_.data(), block.data(), &schedule_);
    return block;
  }
  // Three blocks give 48 bytes: 32 for the next key and 16 for the next V. All three must be
  // encrypted before the key schedule is replaced, as they belong to the old key.
  void update(Bytes data) {
    data.resize(48);
    Bytes temp;
    for (int i = 0; i < 3; ++i) {
      increment();
      const Bytes block = encrypt_v();
      temp.insert(temp.end(), block.begin(), block.end());
    }
    for (std::size_t i = 0; i < 48; ++i) {
      temp[i] ^= data[i];
    }
    EXPECT_EQ(AES_set_encrypt_key(temp.data(), 256, &schedule_), 0);
    v_.assign(temp.begin() + 32, temp.end());
  }

  // The all-zero key and V are set by these initialisers, so they are in place before the
  // constructor body calls update.
  AES_KEY schedule_ = zero_key();
  Bytes v_ = Bytes(16, 0);

  static AES_KEY zero_key() {
    const Bytes key(32, 0);
    AES_KEY schedule;
    EXPECT_EQ(AES_set_encrypt_key(key.data(), 256, &schedule), 0);
    return schedule;
  }
};

const std::uint8_t* data_or_null(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

TEST(QizLcCtrDrbg, MatchesTheStandardsSteps) {
  std::mt19937_64 rng(5);
  for (std::size_t additional_len : {0, 48}) {
    for (std::size_t out_len : {0, 1, 15, 16, 17, 8191, 8192, 8193, 16400}) {
      SCOPED_TRACE("additional " + std::to_string(additional_len) + " out " + std::to_string(out_len));
      const Bytes entropy = random_bytes(rng, 48);
      const Bytes personalization = random_bytes(rng, additional_len);
      const Bytes reseed_entropy = random_bytes(rng, 48);
      const Bytes additional = random_bytes(rng, additional_len);
      ReferenceDrbg reference(entropy, personalization);
      CTR_DRBG_STATE drbg;
      ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), data_or_null(personalization), personalization.size()), 1);
      Bytes out(out_len);
      // The second round shows that the state left by the first agrees too, not just its output.
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), data_or_null(additional), additional.size()), 1);
        EXPECT_EQ(out, reference.generate(out_len, additional)) << "round " << round;
      }
      // Three after two generate calls: the counter starts at 1 and each call adds one. A reseed
      // puts it back to 1.
      EXPECT_EQ(drbg.reseed_counter, 3u);
      ASSERT_EQ(CTR_DRBG_reseed(&drbg, reseed_entropy.data(), data_or_null(additional), additional.size()), 1);
      reference.reseed(reseed_entropy, additional);
      EXPECT_EQ(drbg.reseed_counter, 1u);
      ASSERT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), nullptr, 0), 1);
      EXPECT_EQ(out, reference.generate(out_len, {}));
    }
  }
}

TEST(QizLcCtrDrbg, RefusesWhatTheStandardForbids) {
  std::uint8_t buffer[200] = {};
  std::uint8_t* entropy = buffer;
  CTR_DRBG_STATE drbg;
  EXPECT_EQ(CTR_DRBG_init(&drbg, entropy, entropy, 48), 0);      // overlapping
  // Entropy takes bytes 0 to 47, so an input at offset 47 shares its last byte, while the one at
  // offset 48 below just clears it and is accepted.
  EXPECT_EQ(CTR_DRBG_init(&drbg, entropy, entropy + 47, 1), 0);  // overlapping by one byte
  EXPECT_EQ(CTR_DRBG_init(&drbg, entropy, buffer + 60, 49), 0);  // too long
  ASSERT_EQ(CTR_DRBG_init(&drbg, entropy, buffer + 48, 48), 1);
  EXPECT_EQ(CTR_DRBG_reseed(&drbg, entropy, entropy + 10, 8), 0);
  EXPECT_EQ(CTR_DRBG_reseed(&drbg, entropy, buffer + 60, 49), 0);
  // One byte over the 65536 that a single generate call may return.
  std::vector<std::uint8_t> out(65537);
  EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), nullptr, 0), 0);
  EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), 16, buffer + 60, 49), 0);
  // The limit is inclusive: a counter of 2^48 + 1 is refused, while exactly 2^48 still gets one
  // more call.
  drbg.reseed_counter = (std::uint64_t{1} << 48) + 1;
  EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), 16, nullptr, 0), 0);
  drbg.reseed_counter = std::uint64_t{1} << 48;
  EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), 16, nullptr, 0), 1);
}

}  // namespace
