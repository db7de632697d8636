// The AES back ends and the choice among them. Every back end keeps round
// keys in its own form inside AES_KEY; a schedule is only ever handed to the
// back end that built it, because all front ends choose by the same test of
// the capability word, which is fixed once the library has started.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/aes.h>

namespace qiz::lc::aes {

// Counter mode: the last four bytes of ivec are a big-endian counter that
// steps once per block and wraps without carrying into the first twelve;
// ivec itself is left unchanged. in and out may be the same buffer.
using Ctr32Fn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                         const std::uint8_t ivec[16]);
// CBC over whole blocks: a non-zero enc encrypts with an encryption
// schedule, zero decrypts with a decryption schedule. Callers pass a length
// that is a multiple of 16; a partial last block is ignored, so a length
// below 16 changes nothing. ivec ends as the last ciphertext block, so
// consecutive calls continue one chain. in and out may be the same buffer.
using CbcFn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                       std::uint8_t ivec[16], int enc);
using BlockFn = void (*)(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
using SetKeyFn = int (*)(const std::uint8_t* key, int bits, AES_KEY* aeskey);

struct Backend {
  const char* name;
  SetKeyFn set_encrypt_key;
  SetKeyFn set_decrypt_key;
  BlockFn encrypt;
  BlockFn decrypt;
  Ctr32Fn ctr32_encrypt_blocks;
  CbcFn cbc_encrypt;
};

// The back end the capability word selects now.
const Backend& backend();

// Portable and constant time: no table lookup or branch depends on key or
// data. Its decryption schedule is the encryption schedule.
extern const Backend kNohw;
int nohw_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey);
void nohw_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void nohw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void nohw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                               const std::uint8_t ivec[16]);
void nohw_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                      std::uint8_t ivec[16], int enc);

#if defined(__aarch64__)
// With the Armv8 AES instructions. Round keys are the FIPS 197 expanded key
// bytes in order; the decryption schedule is that of the equivalent inverse
// cipher. Key set-up returns -1 for a null pointer and -2 for a bad length.
extern const Backend kHw;
int hw_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey);
int hw_set_decrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey);
void hw_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void hw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void hw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                             const std::uint8_t ivec[16]);
void hw_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                    std::uint8_t ivec[16], int enc);

// On Advanced SIMD without the AES instructions, by vector permutation in a
// tower-field basis: every lookup is TBL on a register. Its round keys are in
// a private form and `rounds` is Nr - 1 (9, 11, 13). Key set-up does no
// checks: bits below 192 mean 128, above mean 256.
extern const Backend kVpaes;
int vpaes_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey);
int vpaes_set_decrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey);
void vpaes_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void vpaes_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key);
void vpaes_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                                const std::uint8_t ivec[16]);
void vpaes_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                       std::uint8_t ivec[16], int enc);
#endif

}  // namespace qiz::lc::aes
