// AES on Advanced SIMD without the AES instructions. Every substitution is
// a register table lookup (TBL/TBX over the S-box held in sixteen vector
// registers), never a memory access indexed by data, so timing does not
// depend on key or data. ShiftRows and the column rotations of MixColumns are
// fixed byte permutations. Round keys are the portable back end's (the
// FIPS 197 expanded key in order); decryption runs the inverse cipher over
// the encryption schedule.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_cbc.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_ctr32.hpp"

namespace qiz::lc::aes {

namespace {

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 8; ++i) {
    if ((b >> i) & 1) {
      product ^= a;
    }
    a = static_cast<std::uint8_t>((a << 1) ^ ((a >> 7) * 0x1b));
  }
  return product;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) { return static_cast<std::uint8_t>((x << n) | (x >> (8 - n))); }

// The S-box computed from its definition (inverse, then the affine map).
constexpr std::array<std::array<std::uint8_t, 256>, 2> make_sboxes() {
  std::array<std::array<std::uint8_t, 256>, 2> boxes{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inverse = 0;
    for (int y = 1; y < 256; ++y) {
      if (gf_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
        inverse = static_cast<std::uint8_t>(y);
      }
    }
    const auto s = static_cast<std::uint8_t>(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                                             rotl8(inverse, 4) ^ 0x63);
    boxes[0][x] = s;
    boxes[1][s] = static_cast<std::uint8_t>(x);
  }
  return boxes;
}

alignas(16) constexpr auto kSboxes = make_sboxes();

// Row r of a column-major state moves left by r columns.
alignas(16) constexpr std::uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
alignas(16) constexpr std::uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
// Each 4-byte column rotated by one byte: row r takes row r + 1.
alignas(16) constexpr std::uint8_t kRotateColumns[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

struct Sbox {
  uint8x16x4_t quarter[4];
};

Sbox load_sbox(const std::array<std::uint8_t, 256>& table) {
  Sbox box;
  for (int q = 0; q < 4; ++q) {
    box.quarter[q] = vld1q_u8_x4(table.data() + 64 * q);
  }
  return box;
}

// TBX leaves lanes whose index is out of its 64-entry range untouched.
uint8x16_t substitute(const Sbox& box, uint8x16_t x) {
  const uint8x16_t sixty_four = vdupq_n_u8(64);
  uint8x16_t out = vqtbl4q_u8(box.quarter[0], x);
  x = vsubq_u8(x, sixty_four);
  out = vqtbx4q_u8(out, box.quarter[1], x);
  x = vsubq_u8(x, sixty_four);
  out = vqtbx4q_u8(out, box.quarter[2], x);
  x = vsubq_u8(x, sixty_four);
  return vqtbx4q_u8(out, box.quarter[3], x);
}

uint8x16_t xtime(uint8x16_t x) {
  const uint8x16_t high = vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(x), 7));
  return veorq_u8(vshlq_n_u8(x, 1), vandq_u8(high, vdupq_n_u8(0x1b)));
}

uint8x16_t mix_columns(uint8x16_t s) {
  const uint8x16_t rotate = vld1q_u8(kRotateColumns);
  const uint8x16_t r1 = vqtbl1q_u8(s, rotate);
  const uint8x16_t r2 = vqtbl1q_u8(r1, rotate);
  const uint8x16_t r3 = vqtbl1q_u8(r2, rotate);
  return veorq_u8(veorq_u8(xtime(veorq_u8(s, r1)), r1), veorq_u8(r2, r3));
}

// InvMixColumns = MixColumns after multiplying by {04}x^2 + {05} per column.
uint8x16_t inv_mix_columns(uint8x16_t s) {
  const uint8x16_t rotate = vld1q_u8(kRotateColumns);
  const uint8x16_t r2 = vqtbl1q_u8(vqtbl1q_u8(s, rotate), rotate);
  return mix_columns(veorq_u8(s, xtime(xtime(veorq_u8(s, r2)))));
}

uint8x16_t vperm_round_key(const AES_KEY* key, unsigned round) {
  return vld1q_u8(reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * round);
}

uint8x16_t vperm_encrypt_state(uint8x16_t s, const AES_KEY* key) {
  const Sbox box = load_sbox(kSboxes[0]);
  const uint8x16_t shift_rows = vld1q_u8(kShiftRows);
  s = veorq_u8(s, vperm_round_key(key, 0));
  for (unsigned round = 1; round <= key->rounds; ++round) {
    s = vqtbl1q_u8(substitute(box, s), shift_rows);
    if (round != key->rounds) {
      s = mix_columns(s);
    }
    s = veorq_u8(s, vperm_round_key(key, round));
  }
  return s;
}

// Several independent blocks, round by round.
template <std::size_t N>
void vperm_decrypt_states(std::array<uint8x16_t, N>& states, const AES_KEY* key) {
  const Sbox box = load_sbox(kSboxes[1]);
  const uint8x16_t inv_shift_rows = vld1q_u8(kInvShiftRows);
  for (uint8x16_t& s : states) {
    s = veorq_u8(s, vperm_round_key(key, key->rounds));
  }
  for (unsigned round = key->rounds; round-- > 0;) {
    const uint8x16_t round_key = vperm_round_key(key, round);
    for (uint8x16_t& s : states) {
      s = veorq_u8(substitute(box, vqtbl1q_u8(s, inv_shift_rows)), round_key);
      if (round != 0) {
        s = inv_mix_columns(s);
      }
    }
  }
}

}  // namespace

int vpaes_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  return nohw_set_encrypt_key(key, bits, aeskey);
}

void vpaes_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  vst1q_u8(out, vperm_encrypt_state(vld1q_u8(in), key));
}

void vpaes_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::array<uint8x16_t, 1> state = {vld1q_u8(in)};
  vperm_decrypt_states(state, key);
  vst1q_u8(out, state[0]);
}

void vpaes_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                                const std::uint8_t ivec[16]) {
  neon_ctr32(in, out, blocks, key, ivec, vperm_encrypt_state);
}

void vpaes_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                       std::uint8_t ivec[16], int enc) {
  const std::size_t blocks = len / 16;  // callers pass whole blocks
  if (blocks == 0) {
    return;
  }
  uint8x16_t chain = vld1q_u8(ivec);
  if (enc != 0) {
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
      chain = vperm_encrypt_state(veorq_u8(vld1q_u8(in), chain), key);
      vst1q_u8(out, chain);
    }
  } else {
    // An odd block alone first, then pairs.
    const auto decrypt = [](auto& states, const AES_KEY* k) { vperm_decrypt_states(states, k); };
    neon_cbc_decrypt_groups<1>(in, out, blocks % 2, key, chain, decrypt);
    neon_cbc_decrypt_groups<2>(in, out, blocks / 2, key, chain, decrypt);
  }
  vst1q_u8(ivec, chain);
}

const Backend kVpaes = {"vpaes",       vpaes_set_encrypt_key,      vpaes_set_encrypt_key, vpaes_encrypt,
                        vpaes_decrypt, vpaes_ctr32_encrypt_blocks, vpaes_cbc_encrypt};

}  // namespace qiz::lc::aes

#endif  // __aarch64__
