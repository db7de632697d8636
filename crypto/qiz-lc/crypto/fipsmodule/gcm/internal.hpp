// The GHASH back ends and the fused AES-GCM kernels. Each GHASH trio (init,
// gmult, ghash) owns its Htable layout: a table is only ever read by the trio
// that filled it, and by the kernels when the PMULL trio filled it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/aes.h>

namespace qiz::lc::gcm {

// One Htable entry: two 64-bit words, word 0 first.
struct u128 {
  std::uint64_t word[2];
};

inline constexpr std::size_t kHtableEntries = 16;

// Xi = Xi * H.
using GmultFn = void (*)(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]);
// For each whole 16-byte block B of in: Xi = (Xi ^ B) * H.
using GhashFn = void (*)(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in,
                         std::size_t len);

// Portable and constant time, from integer multiplications. H is the hash
// key as two big-endian words (bytes 0..7, then 8..15). ghash takes
// floor(len / 16) blocks and ignores the rest.
void gcm_init_nohw(u128 Htable[kHtableEntries], const std::uint64_t H[2]);
void gcm_gmult_nohw(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]);
void gcm_ghash_nohw(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len);
// out_hi:out_lo = the carry-less product of a and b.
void gcm_mul64_nohw(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a, std::uint64_t b);

#if defined(__aarch64__)
// With the 8-bit polynomial multiply of Advanced SIMD. Same length rule as
// the portable ghash.
void gcm_init_neon(u128 Htable[kHtableEntries], const std::uint64_t H[2]);
void gcm_gmult_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]);
void gcm_ghash_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len);

// With PMULL: the table holds H^1..H^8 and their Karatsuba pre-sums in
// entries 0..11. Same length rule as the portable ghash.
void gcm_init_pmull(u128 Htable[kHtableEntries], const std::uint64_t H[2]);
void gcm_gmult_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]);
void gcm_ghash_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len);

// Fused AES-GCM over whole blocks: counter-mode encrypt or decrypt
// bit_len / 128 blocks from counter block ivec (its last four bytes, a
// big-endian counter, advance; bytes 0..11 never change), hashing the
// ciphertext into Xi. key must be an aes_hw schedule and Htable a PMULL
// table. Returns bit_len / 8. The generic pair takes any round count; the
// EOR3 kernels (SHA-3 extension) are one per key size, and return 0 for
// bit_len 0 touching nothing.
using AesGcmKernel = std::size_t(const std::uint8_t* in, std::uint64_t bit_len, std::uint8_t* out,
                                 std::uint8_t Xi[16], std::uint8_t ivec[16], const AES_KEY* key,
                                 const u128 Htable[kHtableEntries]);
AesGcmKernel aes_gcm_enc_kernel;
AesGcmKernel aes_gcm_dec_kernel;
AesGcmKernel aes_gcm_enc_kernel_128_eor3;
AesGcmKernel aes_gcm_dec_kernel_128_eor3;
AesGcmKernel aes_gcm_enc_kernel_192_eor3;
AesGcmKernel aes_gcm_dec_kernel_192_eor3;
AesGcmKernel aes_gcm_enc_kernel_256_eor3;
AesGcmKernel aes_gcm_dec_kernel_256_eor3;
#endif

}  // namespace qiz::lc::gcm
