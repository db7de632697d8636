// The compression functions: the padded "abc" block of FIPS 180-4 from the
// initial value, many blocks in one call, and every instruction back end
// against the scalar one on random input. Instruction back ends run only when
// the capability word (OPENSSL_armcap, set per run) has their bit.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::random_bytes;
namespace sha = qiz::lc::sha;

// No member uses kWords; it keeps the SHA-1 and SHA-256 entries apart as types, although both work
// on 32-bit words.
template <typename Word, std::size_t kWords>
struct Backend {
  const char* name;
  // Updates state in place from count consecutive blocks; padding is the caller's business.
  void (*blocks)(Word* state, const std::uint8_t* data, std::size_t count);
  std::uint32_t capability;  // 0: always available
};

template <typename Word, std::size_t kWords, std::size_t kBlockSize>
struct Hash {
  Word initial[kWords];
  std::vector<Backend<Word, kWords>> backends;  // the scalar one first

  // Repeats the template argument as a member, so that helpers which know only the type H can size
  // their blocks.
  static constexpr std::size_t kBlock = kBlockSize;
};

using Sha1 = Hash<std::uint32_t, 5, 64>;
using Sha256 = Hash<std::uint32_t, 8, 64>;
using Sha512 = Hash<std::uint64_t, 8, 128>;

// The "dispatch" entry needs no capability because it is the public entry point that has to work
// under whatever word the run has. Outside AArch64 the list shrinks to "nohw" and "dispatch".
const Sha1 kSha1 = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0},
                    {{"nohw", sha::sha1_block_data_order_nohw, 0},
#if defined(__aarch64__)
                     {"hw", sha::sha1_block_data_order_hw, qiz::lc::cpucap::kSha1},
#endif
                     {"dispatch", sha::sha1_block_data_order, 0}}};
const Sha256 kSha256 = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {{"nohw", sha::sha256_block_data_order_nohw, 0},
#if defined(__aarch64__)
     {"hw", sha::sha256_block_data_order_hw, qiz::lc::cpucap::kSha256},
#endif
     {"dispatch", sha::sha256_block_data_order, 0}}};
const Sha512 kSha512 = {{0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                         0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179},
                        {{"nohw", sha::sha512_block_data_order_nohw, 0},
#if defined(__aarch64__)
                         {"hw", sha::sha512_block_data_order_hw, qiz::lc::cpucap::kSha512},
#endif
                         {"dispatch", sha::sha512_block_data_order, 0}}};

template <typename Word, std::size_t kWords>
bool available(const Backend<Word, kWords>& backend) {
  // All required bits must be set, and a requirement of 0 passes under every word.
  return (OPENSSL_armcap & backend.capability) == backend.capability;
}

// "abc" padded to one block: 0x80 after it and the bit count 24 at the end.
template <std::size_t kBlockSize>
Bytes padded_abc() {
  // The vector starts zero-filled, which supplies the padding between the 0x80 byte and the
  // length.
  Bytes block(kBlockSize);
  std::memcpy(block.data(), "abc", 3);
  block[3] = 0x80;
  // The length field is big-endian and 24 fits in one byte, so only the last byte of the block is
  // set, whether the block is 64 or 128 bytes.
  block[kBlockSize - 1] = 24;
  return block;
}

template <typename H>
void expect_abc(const H& hash, const Bytes& expected) {
  const Bytes block = padded_abc<H::kBlock>();
  for (const auto& backend : hash.backends) {
    if (!available(backend)) {
      continue;
    }
    // A copy for each back end, since the routine overwrites the state it is given.
    auto state = std::to_array(hash.initial);
    backend.blocks(state.data(), block.data(), 1);
    Bytes digest(sizeof state);
    for (std::size_t i = 0; i < state.size(); ++i) {
      // Digests are the state words in big-endian order: SHA-1's first word 0xa9993e36 becomes the
      // bytes a9 99 3e 36.
      qiz::lc::store_be(digest.data() + i * sizeof state[0], state[i]);
    }
    EXPECT_EQ(digest, expected) << backend.name;
  }
}

TEST(QizLcShaBlockFunctions, PaddedAbcGivesTheStandardDigest) {
  expect_abc(kSha1, hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  expect_abc(kSha256, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  expect_abc(kSha512, hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

// Every back end equals the scalar one over random states and blocks, at an
// odd address, and many blocks in one call equal one call per block.
template <typename H>
void expect_backends_agree(const H& hash) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(0x5eed);
  for (const std::size_t count : {1u, 2u, 3u, 17u, 1000u}) {
    // One spare byte lets the data start at offset 1 and still hold count whole blocks.
    const Bytes storage = random_bytes(rng, count * H::kBlock + 1);
    const std::uint8_t* data = storage.data() + 1;
    auto start = std::to_array(hash.initial);
    for (auto& word : start) {
      // The generator yields 64 bits; the cast keeps the low 32 for SHA-1 and SHA-256.
      word = static_cast<std::remove_reference_t<decltype(word)>>(rng());
    }
    auto expected = start;
    for (std::size_t i = 0; i < count; ++i) {
      // The reference is whatever stands first in the list, so the scalar entry has to stay at the
      // front. Feeding it one block at a time also makes its own multi-block call, checked in the
      // loop below, a real comparison.
      hash.backends.front().blocks(expected.data(), data + i * H::kBlock, 1);
    }
    for (const auto& backend : hash.backends) {
      if (!available(backend)) {
        continue;
      }
      auto state = start;
      backend.blocks(state.data(), data, count);
      EXPECT_EQ(state, expected) << backend.name << ", " << count << " blocks";
    }
  }
}

TEST(QizLcShaBlockFunctions, BackEndsAgreeWithTheScalarCode) {
  expect_backends_agree(kSha1);
  expect_backends_agree(kSha256);
  expect_backends_agree(kSha512);
}

// Input that ends where readable memory ends: no back end reads past it.
template <typename H>
void expect_no_read_past_the_input(const H& hash) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A fatal assertion leaves only this helper, so the calling test goes on to the next hash.
  ASSERT_NE(mapping, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mapping);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  constexpr std::size_t kCount = 3;
  // Three blocks take 192 bytes for SHA-1 and SHA-256 and 384 for SHA-512, so the last input byte
  // is the last byte of the readable page.
  const std::uint8_t* data = base + page - kCount * H::kBlock;
  for (const auto& backend : hash.backends) {
    if (available(backend)) {
      auto state = std::to_array(hash.initial);
      backend.blocks(state.data(), data, kCount);
    }
  }
  munmap(mapping, 2 * page);
}

TEST(QizLcShaBlockFunctions, NoBackEndReadsPastTheInput) {
  expect_no_read_past_the_input(kSha1);
  expect_no_read_past_the_input(kSha256);
  expect_no_read_past_the_input(kSha512);
}

}  // namespace
