// The GCM engine on its own: length limits, split additional data and
// messages, the one-block path, and agreement across capability words.
#include <sys/mman.h>

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/gcm_helpers.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedArmcap;
using kelvo::crypto::testing::Keyed;
using kelvo::crypto::testing::seal_in_pieces;
using kelvo::crypto::testing::Sealed;
using namespace qiz::lc::gcm;

// Decrypts in single calls and checks the tag last, so plaintext is already written when a wrong
// tag makes this return false.
bool opens(const Keyed& k, const Bytes& nonce, const Bytes& ad, const Sealed& sealed, Bytes* plaintext, bool ctr32) {
  ScopedGcmContext scoped(k.gcm);
  GCM128_CONTEXT* ctx = scoped.get();
  CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());
  plaintext->resize(sealed.ct.size());
  if (CRYPTO_gcm128_aad(ctx, ad.data(), ad.size()) != 1) {
    return false;
  }
  const int ok = ctr32 ? CRYPTO_gcm128_decrypt_ctr32(ctx, &k.aes, sealed.ct.data(), plaintext->data(),
                                                     sealed.ct.size(), k.ctr)
                       : CRYPTO_gcm128_decrypt(ctx, &k.aes, sealed.ct.data(), plaintext->data(), sealed.ct.size());
  return ok == 1 && CRYPTO_gcm128_finish(ctx, sealed.tag.data(), sealed.tag.size()) == 1;
}

TEST(QizLcGcm, PiecesAndPathsGiveTheSameResult) {
  std::mt19937_64 rng(7);
  for (std::size_t key_len : {16, 24, 32}) {
    const Keyed k(random_bytes(rng, key_len));
    const Bytes nonce = random_bytes(rng, 12);
    const Bytes ad = random_bytes(rng, 70);
    const Bytes msg = random_bytes(rng, 3 * 3072 + 33);  // past the chunk size, with a tail
    // A piece size larger than either input sends the additional data and the message in one call
    // each, giving the reference result.
    const Sealed whole = seal_in_pieces(k, nonce, ad, msg, {msg.size() + ad.size()});
    // Sizes that are not multiples of 16 make calls start and end inside a block. In {16, 3072, 5}
    // the first two pieces keep block alignment and the 5 breaks it for the next round.
    for (const std::vector<std::size_t>& pieces :
         std::vector<std::vector<std::size_t>>{{1}, {15}, {17}, {1, 15, 17}, {16, 3072, 5}}) {
      SCOPED_TRACE(std::to_string(key_len) + " piece " + std::to_string(pieces[0]));
      EXPECT_EQ(seal_in_pieces(k, nonce, ad, msg, pieces), whole);
      // The same pieces through the one-block path, which must match the reference made with the
      // counter-mode function.
      EXPECT_EQ(seal_in_pieces(k, nonce, ad, msg, pieces, false), whole);
    }
    for (bool ctr32 : {true, false}) {
      Bytes plaintext;
      EXPECT_TRUE(opens(k, nonce, ad, whole, &plaintext, ctr32));
      EXPECT_EQ(plaintext, msg);
      Sealed bad = whole;
      // Flips one bit in the last tag byte, so a comparison that stopped short of 16 bytes would
      // be caught.
      bad.tag[15] ^= 1;
      EXPECT_FALSE(opens(k, nonce, ad, bad, &plaintext, ctr32));
    }
  }
}

TEST(QizLcGcm, AdditionalDataAfterTheMessageIsRefused) {
  const Keyed k(Bytes(16, 1));
  ScopedGcmContext scoped(k.gcm);
  GCM128_CONTEXT* ctx = scoped.get();
  const Bytes nonce(12, 2);
  std::uint8_t byte = 0;
  CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());
  // A single message byte is enough to close the additional-data phase; GCM hashes additional data
  // ahead of the ciphertext, so more cannot be added afterwards.
  ASSERT_EQ(CRYPTO_gcm128_encrypt_ctr32(ctx, &k.aes, &byte, &byte, 1, k.ctr), 1);
  EXPECT_EQ(CRYPTO_gcm128_aad(ctx, &byte, 1), 0);
}

// A reservation nobody may touch: any read of the input faults.
class Reservation {
 public:
  explicit Reservation(std::size_t size) : size_(size) {
    // About 64 GiB of address space is claimed. PROT_NONE makes any access fault, and
    // MAP_NORESERVE asks for no swap to be set aside for it.
    at_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Reservation() {
    if (at_ != MAP_FAILED) munmap(at_, size_);
  }
  // A copy would unmap the same range a second time on destruction.
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Must be checked before data() is used, since a failed mapping leaves MAP_FAILED in at_.
  bool ok() const { return at_ != MAP_FAILED; }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(at_); }

 private:
  std::size_t size_;
  void* at_;
};

TEST(QizLcGcm, LengthLimitsAreEnforcedBeforeAnyByteIsRead) {
  const Keyed k(Bytes(32, 3));
  const Bytes nonce(12, 4);
  ScopedGcmContext scoped(k.gcm);
  GCM128_CONTEXT* ctx = scoped.get();
  CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());

  // The limit is 2^36 - 32 bytes, or 2^32 - 2 blocks of 16, which keeps the 32-bit block counter
  // from wrapping.
  const std::size_t too_long = kMaxMessageBytes + 1;  // 2^36 - 31
  Reservation untouchable(too_long);
  ASSERT_TRUE(untouchable.ok());
  EXPECT_EQ(CRYPTO_gcm128_encrypt_ctr32(ctx, &k.aes, untouchable.data(), untouchable.data(), too_long, k.ctr), 0);
  EXPECT_EQ(CRYPTO_gcm128_decrypt_ctr32(ctx, &k.aes, untouchable.data(), untouchable.data(), too_long, k.ctr), 0);
  // A refused call must not count its bytes; that also means the decrypt call above started from
  // zero.
  EXPECT_EQ(ctx->len_msg, 0u);

  Bytes block(17);
  // From 2^36 - 48, adding 16 lands exactly on the limit and is accepted, while 17 goes one byte
  // past it and is refused.
  for (const auto& [length, expected] : {std::pair<std::size_t, int>{16, 1}, {17, 0}}) {
    CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());
    // Setting the counter by hand reaches the limit without processing 64 GiB.
    ctx->len_msg = kMaxMessageBytes - 16;  // 2^36 - 48
    EXPECT_EQ(CRYPTO_gcm128_encrypt_ctr32(ctx, &k.aes, block.data(), block.data(), length, k.ctr), expected)
        << length;
  }

  // Starts afresh, because additional data is refused once message bytes are counted.
  CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());
  // One byte below the limit: the first call fills it, the second is refused and must leave
  // len_aad where it was.
  ctx->len_aad = kMaxAadBytes - 1;
  EXPECT_EQ(CRYPTO_gcm128_aad(ctx, block.data(), 1), 1);
  EXPECT_EQ(CRYPTO_gcm128_aad(ctx, block.data(), 1), 0);
  EXPECT_EQ(ctx->len_aad, kMaxAadBytes);
}

// The words a run can reach, each narrowed to what the processor has.
std::vector<std::uint32_t> capability_words() {
  const std::uint32_t detected = OPENSSL_armcap;
  std::vector<std::uint32_t> words;
  // 0x25 is Advanced SIMD, AES and PMULL together. Masking can produce duplicates, for example 0,
  // 1, 1, 1 when only 0x1 is detected, which just repeats work.
  for (std::uint32_t word : {0u, 0x1u, 0x25u, detected}) {
    words.push_back(word & detected);
  }
  return words;
}

TEST(QizLcGcm, EveryCapabilityWordGivesTheSameResult) {
  std::mt19937_64 rng(9);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes ad = random_bytes(rng, 20);
  for (std::size_t key_len : {16, 24, 32}) {
    const Bytes key = random_bytes(rng, key_len);
    for (std::size_t len : {0, 15, 16, 255, 256, 257, 1024, 16400}) {
      const Bytes msg = random_bytes(rng, len);
      std::optional<Sealed> first;
      // The list is built once, before the body first overrides the word, so it reflects the word
      // in force outside the loop. Its first entry is 0, which makes the run with no capabilities
      // the reference for the others.
      for (std::uint32_t word : capability_words()) {
        SCOPED_TRACE(std::to_string(key_len) + " " + std::to_string(len) + " word " + std::to_string(word));
        ScopedArmcap scoped(word);
        // Built after the override so that key setup, which selects the counter-mode function,
        // runs under the word being tested.
        const Keyed k(key);
        const Sealed sealed = seal_in_pieces(k, nonce, ad, msg, {len + ad.size() + 1});
        if (!first) first = sealed;
        EXPECT_EQ(sealed, *first);
        Bytes plaintext;
        EXPECT_TRUE(opens(k, nonce, ad, sealed, &plaintext, true));
        EXPECT_EQ(plaintext, msg);
      }
    }
  }
}

}  // namespace
