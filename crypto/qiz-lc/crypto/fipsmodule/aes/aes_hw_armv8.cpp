// AES with the Armv8 AES instructions. SubWord in the key expansion is AESE
// with a zero round key on the word copied into all four columns: with equal
// columns ShiftRows changes nothing.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_cbc.hpp"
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

// Several independent blocks through each round together, so that the AES
// unit always has work.
template <std::size_t N>
__attribute__((target("+crypto"))) void encrypt_states(std::array<uint8x16_t, N>& blocks, const AES_KEY* key) {
  std::array<uint8x16_t, N> states = blocks;  // a copy the key loads cannot alias
  const unsigned rounds = key->rounds;
  for (unsigned i = 0; i + 1 < rounds; ++i) {
    const uint8x16_t round_key = hw_round_key(key, i);
    for (uint8x16_t& s : states) {
      s = vaesmcq_u8(vaeseq_u8(s, round_key));
    }
  }
  for (uint8x16_t& s : states) {
    s = veorq_u8(vaeseq_u8(s, hw_round_key(key, rounds - 1)), hw_round_key(key, rounds));
  }
  blocks = states;
}

template <std::size_t N>
__attribute__((target("+crypto"))) void decrypt_states(std::array<uint8x16_t, N>& blocks, const AES_KEY* key) {
  std::array<uint8x16_t, N> states = blocks;  // a copy the key loads cannot alias
  const unsigned rounds = key->rounds;
  for (unsigned i = 0; i + 1 < rounds; ++i) {
    const uint8x16_t round_key = hw_round_key(key, i);
    for (uint8x16_t& s : states) {
      s = vaesimcq_u8(vaesdq_u8(s, round_key));
    }
  }
  for (uint8x16_t& s : states) {
    s = veorq_u8(vaesdq_u8(s, hw_round_key(key, rounds - 1)), hw_round_key(key, rounds));
  }
  blocks = states;
}

// CBC encryption keeps the chaining XOR off the critical path: the next
// plaintext block, XORed ahead of time with round keys 0 and Nr, serves as
// the first round key applied to the current block's state before its last
// XOR, since AESE(t, P ^ k0 ^ kNr) = SubBytes(ShiftRows((t ^ kNr) ^ P ^ k0))
// and t ^ kNr is the ciphertext block. FixedRounds 0 takes the count from
// the key. Returns the last ciphertext block.
template <unsigned FixedRounds>
__attribute__((target("+crypto"))) uint8x16_t cbc_encrypt_chain(const std::uint8_t* in, std::uint8_t* out,
                                                                std::size_t blocks, const AES_KEY* key,
                                                                uint8x16_t chain) {
  const unsigned rounds = FixedRounds != 0 ? FixedRounds : key->rounds;
  const uint8x16_t last = hw_round_key(key, rounds);
  const uint8x16_t first_and_last = veorq_u8(hw_round_key(key, 0), last);
  uint8x16_t before_last_xor = veorq_u8(chain, last);
  for (; blocks != 0; --blocks, in += 16, out += 16) {
    uint8x16_t s = vaesmcq_u8(vaeseq_u8(before_last_xor, veorq_u8(vld1q_u8(in), first_and_last)));
    for (unsigned i = 1; i + 1 < rounds; ++i) {
      s = vaesmcq_u8(vaeseq_u8(s, hw_round_key(key, i)));
    }
    before_last_xor = vaeseq_u8(s, hw_round_key(key, rounds - 1));
    vst1q_u8(out, veorq_u8(before_last_xor, last));
  }
  return veorq_u8(before_last_xor, last);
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
  std::array<uint8x16_t, 1> state = {vld1q_u8(in)};
  encrypt_states(state, key);
  vst1q_u8(out, state[0]);
}

void hw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::array<uint8x16_t, 1> state = {vld1q_u8(in)};
  decrypt_states(state, key);
  vst1q_u8(out, state[0]);
}

// Flattened so that the multi-block cores run inside the group loops.
__attribute__((target("+crypto"), flatten)) void hw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out,
                                                                         std::size_t blocks, const AES_KEY* key,
                                                                         const std::uint8_t ivec[16]) {
  // Three blocks in flight, then a tail of one or two.
  const auto encrypt = [](auto& states, const AES_KEY* k) { encrypt_states(states, k); };
  NeonCtr32 ctr(ivec);
  ctr.groups<3>(in, out, blocks / 3, key, encrypt);
  ctr.groups<2>(in, out, blocks % 3 == 2 ? 1 : 0, key, encrypt);
  ctr.groups<1>(in, out, blocks % 3 == 1 ? 1 : 0, key, encrypt);
}

__attribute__((target("+crypto"), flatten)) void hw_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out,
                                                                std::size_t len, const AES_KEY* key,
                                                                std::uint8_t ivec[16], int enc) {
  const std::size_t blocks = len / 16;  // callers pass whole blocks
  if (blocks == 0) {
    return;
  }
  uint8x16_t chain = vld1q_u8(ivec);
  if (enc != 0) {
    chain = key->rounds == 10 ? cbc_encrypt_chain<10>(in, out, blocks, key, chain)
                              : cbc_encrypt_chain<0>(in, out, blocks, key, chain);
  } else {
    const auto decrypt = [](auto& states, const AES_KEY* k) { decrypt_states(states, k); };
    neon_cbc_decrypt_groups<3>(in, out, blocks / 3, key, chain, decrypt);
    if (blocks % 3 == 2) {
      neon_cbc_decrypt_groups<2>(in, out, 1, key, chain, decrypt);
    } else if (blocks % 3 == 1) {
      neon_cbc_decrypt_groups<1>(in, out, 1, key, chain, decrypt);
    }
  }
  vst1q_u8(ivec, chain);
}

const Backend kHw = {"hw",       hw_set_encrypt_key,      hw_set_decrypt_key, hw_encrypt,
                     hw_decrypt, hw_ctr32_encrypt_blocks, hw_cbc_encrypt};

}  // namespace qiz::lc::aes

#endif  // __aarch64__
