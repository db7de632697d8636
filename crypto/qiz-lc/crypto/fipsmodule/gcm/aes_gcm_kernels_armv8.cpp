// Fused AES-GCM over whole blocks with the AES and PMULL instructions:
// a group of counter blocks is encrypted and XORed with the input, and its
// ciphertext hashed with the powers P_n..P1 under one reduction while the
// next group goes through the AES rounds. The generic kernels take four
// blocks per group and read the round count; the EOR3 kernels take eight,
// have the round count built in, and finish each AES with one three-way XOR
// of state, last round key and input, and add the Karatsuba products into
// their sums with three-way XORs too.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/pmull_table.hpp"

namespace qiz::lc::gcm {

namespace {

enum class Final { kXor, kEor3 };

__attribute__((target("+crypto"))) inline uint8x16_t finish_xor(uint8x16_t s, uint8x16_t last, uint8x16_t in) {
  return veorq_u8(veorq_u8(s, last), in);
}

// EOR3 comes with the SHA-3 extension of Armv8.2.
#define QIZ_LC_TARGET_EOR3 __attribute__((target("arch=armv8.2-a+crypto+sha3")))

QIZ_LC_TARGET_EOR3 inline uint8x16_t finish_eor3(uint8x16_t s, uint8x16_t last, uint8x16_t in) {
  return veor3q_u8(s, last, in);
}

template <Final kFinal>
inline uint64x2_t xor3(uint64x2_t a, uint64x2_t b, uint64x2_t c);
template <>
inline uint64x2_t xor3<Final::kXor>(uint64x2_t a, uint64x2_t b, uint64x2_t c) {
  return pmull::xor3(a, b, c);
}
template <>
QIZ_LC_TARGET_EOR3 inline uint64x2_t xor3<Final::kEor3>(uint64x2_t a, uint64x2_t b, uint64x2_t c) {
  return veor3q_u64(a, b, c);
}

// The GHASH of one group of ciphertext blocks, taken in pairs so that each
// pair joins the running Karatsuba sums with one three-way XOR per sum.
template <std::size_t kWidth, Final kFinal>
struct GroupHash {
  explicit GroupHash(const u128* table) : Htable(table) {}

  const u128* Htable;
  uint8x16_t ciphertext[kWidth] = {};  // the group being hashed
  std::size_t blocks = 0;
  pmull::Products sum;

  // Blocks 2 Pair and 2 Pair + 1; the first block of the group has the
  // accumulator x added.
  template <std::size_t Pair>
  __attribute__((target("+crypto"), always_inline)) inline void absorb_pair(uint64x2_t x) {
    constexpr std::size_t j = 2 * Pair;
    if (j >= blocks) {
      return;
    }
    uint64x2_t first = pmull::block_words(ciphertext[j]);
    if constexpr (j == 0) {
      first = veorq_u64(first, x);
    }
    const pmull::Products a = pmull::multiply(first, pmull::vector_power(Htable, blocks - j));
    pmull::Products b;
    if (j + 1 < blocks) {
      b = pmull::multiply(pmull::block_words(ciphertext[j + 1]), pmull::vector_power(Htable, blocks - j - 1));
    }
    sum.lo = xor3<kFinal>(sum.lo, a.lo, b.lo);
    sum.hi = xor3<kFinal>(sum.hi, a.hi, b.hi);
    sum.mid = xor3<kFinal>(sum.mid, a.mid, b.mid);
  }

  __attribute__((target("+crypto"), always_inline)) inline uint64x2_t finish() {
    const uint64x2_t x = pmull::reduce(sum);
    sum = pmull::Products{};
    blocks = 0;
    return x;
  }
};

template <std::size_t kWidth>
__attribute__((target("+crypto"), always_inline)) inline void aes_round(uint8x16_t (&stream)[kWidth],
                                                                        uint8x16_t round_key) {
  for (uint8x16_t& s : stream) {
    s = vaesmcq_u8(vaeseq_u8(s, round_key));
  }
}

// AES rounds 0 .. kWidth/2 - 1, each followed by a pair of the hash.
template <std::size_t kWidth, Final kFinal, std::size_t... Pair>
__attribute__((target("+crypto"), always_inline)) inline void hashing_rounds(uint8x16_t (&stream)[kWidth],
                                                                             const uint8x16_t* rk,
                                                                             GroupHash<kWidth, kFinal>& hash,
                                                                             uint64x2_t x,
                                                                             std::index_sequence<Pair...>) {
  ((aes_round(stream, rk[Pair]), hash.template absorb_pair<Pair>(x)), ...);
}

template <std::size_t kWidth, Final kFinal, std::size_t... Pair>
__attribute__((target("+crypto"), always_inline)) inline void absorb_all(GroupHash<kWidth, kFinal>& hash, uint64x2_t x,
                                                                         std::index_sequence<Pair...>) {
  (hash.template absorb_pair<Pair>(x), ...);
}

// Inlined into each kernel, so the EOR3 ones compile it for their target.
// GHASH runs one group behind the AES: the ciphertext of a group stays in
// registers and is hashed, a pair of blocks per round, between the first
// AES rounds of the next group. Keystream is computed for a whole group
// even when fewer blocks remain; only the blocks of the input are read and
// written.
template <bool kEncrypt, std::size_t kWidth, Final kFinal>
__attribute__((target("+crypto"), always_inline)) inline std::size_t crypt_blocks(
    const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out, std::uint8_t Xi[16], std::uint8_t ivec[16],
    const AES_KEY* key, unsigned rounds, const u128 Htable[kHtableEntries]) {
  std::size_t blocks = static_cast<std::size_t>(bit_len / 128);
  if (blocks == 0) {
    return 0;
  }
  uint8x16_t rk[AES_MAXNR + 1];
  for (unsigned i = 0; i <= rounds; ++i) {
    rk[i] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * i);
  }
  GroupHash<kWidth, kFinal> hash(Htable);
  const uint32x4_t counter_block = vreinterpretq_u32_u8(vld1q_u8(ivec));
  std::uint32_t counter = load_be<std::uint32_t>(ivec + 12);
  uint64x2_t x = pmull::block_words(vld1q_u8(Xi));
  while (blocks != 0) {
    const std::size_t n = std::min(kWidth, blocks);
    // Every input block of the group is loaded before any output is stored,
    // so out may be in.
    uint8x16_t input[kWidth] = {};
    uint8x16_t stream[kWidth];
    for (std::size_t j = 0; j < kWidth; ++j) {
      if (j < n) {
        input[j] = vld1q_u8(in + 16 * j);
      }
      stream[j] = vreinterpretq_u8_u32(
          vsetq_lane_u32(__builtin_bswap32(counter + static_cast<std::uint32_t>(j)), counter_block, 3));
    }
    hashing_rounds(stream, rk, hash, x, std::make_index_sequence<kWidth / 2>{});
    if (hash.blocks != 0) {
      x = hash.finish();
    }
    for (unsigned i = kWidth / 2; i + 1 < rounds; ++i) {
      aes_round(stream, rk[i]);
    }
    for (std::size_t j = 0; j < kWidth; ++j) {
      const uint8x16_t s = vaeseq_u8(stream[j], rk[rounds - 1]);
      const uint8x16_t result =
          kFinal == Final::kEor3 ? finish_eor3(s, rk[rounds], input[j]) : finish_xor(s, rk[rounds], input[j]);
      if (j < n) {
        vst1q_u8(out + 16 * j, result);
      }
      hash.ciphertext[j] = kEncrypt ? result : input[j];
    }
    hash.blocks = n;
    counter += static_cast<std::uint32_t>(n);
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  absorb_all(hash, x, std::make_index_sequence<kWidth / 2>{});
  x = hash.finish();
  OPENSSL_cleanse(rk, sizeof rk);
  store_be(ivec + 12, counter);
  vst1q_u8(Xi, pmull::block_bytes(x));
  return static_cast<std::size_t>(bit_len / 8);
}

}  // namespace

__attribute__((target("+crypto"))) std::size_t aes_gcm_enc_kernel(const std::uint8_t* in, std::uint64_t bit_len,
                                                                  std::uint8_t* out, std::uint8_t Xi[16],
                                                                  std::uint8_t ivec[16], const AES_KEY* key,
                                                                  const u128 Htable[kHtableEntries]) {
  return crypt_blocks<true, 4, Final::kXor>(in, bit_len, out, Xi, ivec, key, key->rounds, Htable);
}

__attribute__((target("+crypto"))) std::size_t aes_gcm_dec_kernel(const std::uint8_t* in, std::uint64_t bit_len,
                                                                  std::uint8_t* out, std::uint8_t Xi[16],
                                                                  std::uint8_t ivec[16], const AES_KEY* key,
                                                                  const u128 Htable[kHtableEntries]) {
  return crypt_blocks<false, 4, Final::kXor>(in, bit_len, out, Xi, ivec, key, key->rounds, Htable);
}

// The EOR3 kernels have their round count built in and never read rounds.
#define QIZ_LC_EOR3_KERNEL(name, encrypt, rounds)                                                       \
  QIZ_LC_TARGET_EOR3 std::size_t name(const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out, \
                                      std::uint8_t Xi[16], std::uint8_t ivec[16], const AES_KEY* key,   \
                                      const u128 Htable[kHtableEntries]) {                              \
    return crypt_blocks<encrypt, 8, Final::kEor3>(in, bit_len, out, Xi, ivec, key, rounds, Htable);     \
  }
QIZ_LC_EOR3_KERNEL(aes_gcm_enc_kernel_128_eor3, true, 10)
QIZ_LC_EOR3_KERNEL(aes_gcm_dec_kernel_128_eor3, false, 10)
QIZ_LC_EOR3_KERNEL(aes_gcm_enc_kernel_192_eor3, true, 12)
QIZ_LC_EOR3_KERNEL(aes_gcm_dec_kernel_192_eor3, false, 12)
QIZ_LC_EOR3_KERNEL(aes_gcm_enc_kernel_256_eor3, true, 14)
QIZ_LC_EOR3_KERNEL(aes_gcm_dec_kernel_256_eor3, false, 14)
#undef QIZ_LC_EOR3_KERNEL
#undef QIZ_LC_TARGET_EOR3

}  // namespace qiz::lc::gcm

#endif  // __aarch64__
