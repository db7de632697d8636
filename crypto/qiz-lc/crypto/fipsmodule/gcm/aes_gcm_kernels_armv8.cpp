// Fused AES-GCM over whole blocks with the AES and PMULL instructions:
// a group of counter blocks is encrypted, XORed with the input and its
// ciphertext hashed with the powers P_n..P1 under one reduction. The
// generic kernels take four blocks per group and read the round count; the
// EOR3 kernels take eight, have the round count built in, and finish each
// AES with one three-way XOR of state, last round key and input.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/pmull_table.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

using polyval::Wide;
using polyval::Words;

enum class Final { kXor, kEor3 };

__attribute__((target("+crypto"))) inline uint8x16_t aes_rounds(uint8x16_t s, const uint8x16_t* rk,
                                                                unsigned rounds) {
  for (unsigned i = 0; i + 1 < rounds; ++i) {
    s = vaesmcq_u8(vaeseq_u8(s, rk[i]));
  }
  return vaeseq_u8(s, rk[rounds - 1]);
}

__attribute__((target("+crypto"))) inline uint8x16_t finish_xor(uint8x16_t s, uint8x16_t last, uint8x16_t in) {
  return veorq_u8(veorq_u8(s, last), in);
}

// EOR3 comes with the SHA-3 extension of Armv8.2.
#define QIZ_LC_TARGET_EOR3 __attribute__((target("arch=armv8.2-a+crypto+sha3")))

QIZ_LC_TARGET_EOR3 inline uint8x16_t finish_eor3(uint8x16_t s, uint8x16_t last,
                                                                       uint8x16_t in) {
  return veor3q_u8(s, last, in);
}

// Inlined into each kernel, so the EOR3 ones compile it for their target.
template <bool kEncrypt, std::size_t kWidth, Final kFinal>
__attribute__((target("+crypto"), always_inline)) inline std::size_t crypt_blocks(const std::uint8_t* in, std::uint64_t bit_len,
                                                            std::uint8_t* out, std::uint8_t Xi[16],
                                                            std::uint8_t ivec[16], const AES_KEY* key,
                                                            unsigned rounds, const u128 Htable[kHtableEntries]) {
  std::size_t blocks = static_cast<std::size_t>(bit_len / 128);
  if (blocks == 0) {
    return 0;
  }
  uint8x16_t rk[AES_MAXNR + 1];
  for (unsigned i = 0; i <= rounds; ++i) {
    rk[i] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * i);
  }
  std::uint8_t counter_block[16];
  std::memcpy(counter_block, ivec, 16);
  std::uint32_t counter = load_be<std::uint32_t>(ivec + 12);
  Words x = polyval::load_block(Xi);
  uint8x16_t stream[kWidth];
  for (; blocks != 0;) {
    const std::size_t n = std::min(kWidth, blocks);
    // Every input block of the group is loaded before any output is stored,
    // so out may be in.
    uint8x16_t input[kWidth];
    for (std::size_t j = 0; j < n; ++j) {
      input[j] = vld1q_u8(in + 16 * j);
      store_be(counter_block + 12, static_cast<std::uint32_t>(counter + j));
      stream[j] = aes_rounds(vld1q_u8(counter_block), rk, rounds);
    }
    std::uint8_t ciphertext[16 * kWidth];
    for (std::size_t j = 0; j < n; ++j) {
      const uint8x16_t result = kFinal == Final::kEor3 ? finish_eor3(stream[j], rk[rounds], input[j])
                                                       : finish_xor(stream[j], rk[rounds], input[j]);
      vst1q_u8(out + 16 * j, result);
      vst1q_u8(ciphertext + 16 * j, kEncrypt ? result : input[j]);
    }
    Wide sum = polyval::multiply_wide(x ^ polyval::load_block(ciphertext), pmull::power(Htable, n), pmull::mul64);
    for (std::size_t j = 1; j < n; ++j) {
      sum ^= polyval::multiply_wide(polyval::load_block(ciphertext + 16 * j), pmull::power(Htable, n - j),
                                    pmull::mul64);
    }
    x = polyval::reduce(sum);
    counter += static_cast<std::uint32_t>(n);
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  OPENSSL_cleanse(stream, sizeof stream);
  OPENSSL_cleanse(rk, sizeof rk);
  store_be(ivec + 12, counter);
  polyval::store_block(Xi, x);
  return static_cast<std::size_t>(bit_len / 8);
}

}  // namespace

__attribute__((target("+crypto"))) std::size_t aes_gcm_enc_kernel(const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out, std::uint8_t Xi[16],
                               std::uint8_t ivec[16], const AES_KEY* key, const u128 Htable[kHtableEntries]) {
  return crypt_blocks<true, 4, Final::kXor>(in, bit_len, out, Xi, ivec, key, key->rounds, Htable);
}

__attribute__((target("+crypto"))) std::size_t aes_gcm_dec_kernel(const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out, std::uint8_t Xi[16],
                               std::uint8_t ivec[16], const AES_KEY* key, const u128 Htable[kHtableEntries]) {
  return crypt_blocks<false, 4, Final::kXor>(in, bit_len, out, Xi, ivec, key, key->rounds, Htable);
}

// The EOR3 kernels have their round count built in and never read rounds.
#define QIZ_LC_EOR3_KERNEL(name, encrypt, rounds)                                                              \
  QIZ_LC_TARGET_EOR3 std::size_t name(const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out, std::uint8_t Xi[16],      \
                   std::uint8_t ivec[16], const AES_KEY* key, const u128 Htable[kHtableEntries]) {             \
    return crypt_blocks<encrypt, 8, Final::kEor3>(in, bit_len, out, Xi, ivec, key, rounds, Htable);            \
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
