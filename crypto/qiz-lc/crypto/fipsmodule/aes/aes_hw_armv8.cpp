// AES with the Armv8 AES instructions. SubWord in the key expansion is AESE
// with a zero round key on the word copied into all four columns: with equal
// columns ShiftRows changes nothing.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_ctr32.hpp"

namespace qiz::lc::aes {

namespace {

__attribute__((target("+crypto"))) std::uint32_t sub_word(std::uint32_t word) {
  const uint8x16_t sboxed = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(word)), vdupq_n_u8(0));
  return vgetq_lane_u32(vreinterpretq_u32_u8(sboxed), 0);
}

std::uint32_t rot_word(std::uint32_t word) {  // bytes in memory order, little-endian lanes
  return (word >> 8) | (word << 24);
}

uint8x16_t hw_round_key(const AES_KEY* key, unsigned round) {
  return vld1q_u8(reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * round);
}

__attribute__((target("+crypto"))) uint8x16_t encrypt_state(uint8x16_t s, const AES_KEY* key) {
  const unsigned rounds = key->rounds;
  for (unsigned i = 0; i + 1 < rounds; ++i) {
    s = vaesmcq_u8(vaeseq_u8(s, hw_round_key(key, i)));
  }
  return veorq_u8(vaeseq_u8(s, hw_round_key(key, rounds - 1)), hw_round_key(key, rounds));
}

}  // namespace

int hw_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  if (key == nullptr || aeskey == nullptr) {
    return -1;
  }
  if (bits != 128 && bits != 192 && bits != 256) {
    return -2;
  }
  const unsigned nk = static_cast<unsigned>(bits) / 32;
  const unsigned rounds = nk + 6;
  std::uint32_t* w = aeskey->rd_key;
  std::memcpy(w, key, 4 * nk);
  std::uint32_t rcon = 1;
  for (unsigned i = nk; i < 4 * (rounds + 1); ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(rot_word(t)) ^ rcon;
      rcon = ((rcon << 1) ^ (0x1b & (0 - (rcon >> 7)))) & 0xff;
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  aeskey->rounds = rounds;
  return 0;
}

__attribute__((target("+crypto"))) int hw_set_decrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  const int result = hw_set_encrypt_key(key, bits, aeskey);
  if (result != 0) {
    return result;
  }
  // The equivalent inverse cipher: round keys reversed, the inner ones
  // through InvMixColumns.
  auto* bytes = reinterpret_cast<std::uint8_t*>(aeskey->rd_key);
  const unsigned rounds = aeskey->rounds;
  for (unsigned i = 0, j = rounds; i <= j; ++i, --j) {
    uint8x16_t a = vld1q_u8(bytes + 16 * i);
    uint8x16_t b = vld1q_u8(bytes + 16 * j);
    if (i != 0) {
      a = vaesimcq_u8(a);
      b = i == j ? a : vaesimcq_u8(b);
    }
    vst1q_u8(bytes + 16 * i, b);
    vst1q_u8(bytes + 16 * j, a);
  }
  return 0;
}

void hw_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  vst1q_u8(out, encrypt_state(vld1q_u8(in), key));
}

__attribute__((target("+crypto"))) void hw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  const unsigned rounds = key->rounds;
  uint8x16_t s = vld1q_u8(in);
  for (unsigned i = 0; i + 1 < rounds; ++i) {
    s = vaesimcq_u8(vaesdq_u8(s, hw_round_key(key, i)));
  }
  vst1q_u8(out, veorq_u8(vaesdq_u8(s, hw_round_key(key, rounds - 1)), hw_round_key(key, rounds)));
}

void hw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                             const std::uint8_t ivec[16]) {
  neon_ctr32(in, out, blocks, key, ivec, encrypt_state);
}

const Backend kHw = {"hw", hw_set_encrypt_key, hw_set_decrypt_key, hw_encrypt, hw_decrypt, hw_ctr32_encrypt_blocks};

}  // namespace qiz::lc::aes

#endif  // __aarch64__
