// AES on Advanced SIMD without the AES instructions, by vector permutation:
// the state lives in a tower-field basis (aes_vperm_tables.hpp), each byte is
// split into nibbles, inverted through 16-entry tables, and mapped out with
// the S-box's affine map and the MixColumns factors folded into the output
// tables. Every lookup is TBL on a register; table rows come from fixed
// addresses, so timing does not depend on key or data.
//
// ShiftRows is never applied inside the cipher: after round i the state is
// held shifted by ShiftRows^-i, the MixColumns rotations of round i move
// columns by i to match, round key i is stored shifted the same way, and one
// permutation at the end puts the bytes in place. The round keys are private
// to this file: `rounds` counts only the rounds with MixColumns (Nr - 1).
#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/aes_vperm_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_cbc.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/neon_ctr32.hpp"

namespace qiz::lc::aes {

// Named, as the sources may be compiled together with the other back ends.
namespace vperm {
namespace {

uint8x16_t row(const Row& r) { return vld1q_u8(r.data()); }

struct Pair {
  uint8x16_t low;
  uint8x16_t high;
};

Pair rows(const Row (&r)[2]) { return {row(r[0]), row(r[1])}; }

uint8x16_t lookup(const Pair& table, uint8x16_t low, uint8x16_t high) {
  return veorq_u8(vqtbl1q_u8(table.low, low), vqtbl1q_u8(table.high, high));
}

// A linear map of bytes through its nibble rows.
uint8x16_t transform(const Pair& table, uint8x16_t x) {
  return lookup(table, vandq_u8(x, vdupq_n_u8(0x0f)), vshrq_n_u8(x, 4));
}

struct Inverse {
  uint8x16_t io;
  uint8x16_t jo;
};

// The tower-field inversion of every byte, as the two output indices.
Inverse invert(const Pair& inversion, uint8x16_t x) {
  const uint8x16_t k = vandq_u8(x, vdupq_n_u8(0x0f));
  const uint8x16_t i = vshrq_n_u8(x, 4);
  const uint8x16_t j = veorq_u8(i, k);
  const uint8x16_t c_over_k = vqtbl1q_u8(inversion.high, k);
  const uint8x16_t iak = veorq_u8(vqtbl1q_u8(inversion.low, i), c_over_k);
  const uint8x16_t jak = veorq_u8(vqtbl1q_u8(inversion.low, j), c_over_k);
  return {veorq_u8(vqtbl1q_u8(inversion.low, iak), j), veorq_u8(vqtbl1q_u8(inversion.low, jak), i)};
}

uint8x16_t round_key(const AES_KEY* key, unsigned round) {
  return vld1q_u8(reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * round);
}

struct EncryptTables {
  Pair inversion = rows(kTables.inversion);
  Pair input = rows(kTables.input);
  Pair last = rows(kTables.last);
  Pair x1 = rows(kTables.x1);
  Pair x2 = rows(kTables.x2);
};

// N independent blocks through every step together.
template <std::size_t N>
void encrypt_states(std::array<uint8x16_t, N>& blocks, const AES_KEY* key) {
  std::array<uint8x16_t, N> states = blocks;  // a copy the table and key loads cannot alias
  const EncryptTables t;
  const unsigned rounds = key->rounds;
  const uint8x16_t first_key = round_key(key, 0);
  for (uint8x16_t& s : states) {
    s = veorq_u8(transform(t.input, s), first_key);
  }
  for (unsigned i = 1; i <= rounds; ++i) {
    const uint8x16_t k = round_key(key, i);
    const uint8x16_t forward = row(kTables.forward[i % 4]);
    const uint8x16_t backward = row(kTables.backward[i % 4]);
    for (uint8x16_t& s : states) {
      const Inverse inv = invert(t.inversion, s);
      const uint8x16_t a = veorq_u8(lookup(t.x1, inv.io, inv.jo), k);
      const uint8x16_t a2 = lookup(t.x2, inv.io, inv.jo);
      // MixColumns: 2a + 3 rot(a) + rot^2(a) + rot^3(a), the round key
      // having been stored so that its rotations add up to itself.
      const uint8x16_t a2_b = veorq_u8(a2, vqtbl1q_u8(a, forward));
      s = veorq_u8(veorq_u8(a2_b, vqtbl1q_u8(a, backward)), vqtbl1q_u8(a2_b, forward));
    }
  }
  const uint8x16_t last_key = round_key(key, rounds + 1);
  const uint8x16_t unshift = row(kTables.shift_rows[(rounds + 1) % 4]);
  for (uint8x16_t& s : states) {
    const Inverse inv = invert(t.inversion, s);
    s = vqtbl1q_u8(veorq_u8(lookup(t.last, inv.io, inv.jo), last_key), unshift);
  }
  blocks = states;
}

struct DecryptTables {
  Pair inversion = rows(kTables.inversion);
  Pair input = rows(kTables.decrypt_input);
  Pair last = rows(kTables.decrypt_last);
  Pair mix[4] = {rows(kTables.inverse_mix[0]), rows(kTables.inverse_mix[1]), rows(kTables.inverse_mix[2]),
                 rows(kTables.inverse_mix[3])};
};

// The equivalent inverse cipher; after round r the state is held shifted by
// ShiftRows^r.
template <std::size_t N>
void decrypt_states(std::array<uint8x16_t, N>& blocks, const AES_KEY* key) {
  std::array<uint8x16_t, N> states = blocks;  // a copy the table and key loads cannot alias
  const DecryptTables t;
  const unsigned rounds = key->rounds;
  const uint8x16_t first_key = round_key(key, 0);
  for (uint8x16_t& s : states) {
    s = veorq_u8(transform(t.input, s), first_key);
  }
  for (unsigned r = 1; r <= rounds; ++r) {
    const uint8x16_t k = round_key(key, r);
    const uint8x16_t rotate = row(kTables.forward[(4 - r % 4) % 4]);
    for (uint8x16_t& s : states) {
      const Inverse inv = invert(t.inversion, s);
      // InvMixColumns by Horner's rule: 14 z + rot(11 z + rot(13 z + rot(9 z))).
      uint8x16_t acc = lookup(t.mix[0], inv.io, inv.jo);
      for (int m = 1; m < 4; ++m) {
        acc = veorq_u8(vqtbl1q_u8(acc, rotate), lookup(t.mix[m], inv.io, inv.jo));
      }
      s = veorq_u8(acc, k);
    }
  }
  const uint8x16_t last_key = round_key(key, rounds + 1);
  const uint8x16_t unshift = row(kTables.shift_rows[(rounds ^ 3) % 4]);
  for (uint8x16_t& s : states) {
    const Inverse inv = invert(t.inversion, s);
    s = vqtbl1q_u8(veorq_u8(lookup(t.last, inv.io, inv.jo), last_key), unshift);
  }
  blocks = states;
}

// The key schedule in the tower basis, 16 bytes at a time, writing the
// round keys in the cipher's form as they come.
class Schedule {
 public:
  Schedule(AES_KEY* aeskey, int bits, bool decrypt)
      : out_(reinterpret_cast<std::uint8_t*>(aeskey->rd_key)), decrypt_(decrypt) {
    // The rounds with MixColumns, Nr - 1: 9, 11, 13.
    const unsigned rounds = bits < 192 ? 9 : bits > 192 ? 13 : 11;
    aeskey->rounds = rounds;
    // Decryption fills the slots from Nr = rounds + 1 down; its first slot
    // takes the key shifted by ShiftRows^Nr.
    slot_ = decrypt ? rounds + 1 : 0;
    shift_ = decrypt ? (rounds + 1) % 4 : 0;
  }

  // Round key 0 from the first 16 key bytes; returns them in the tower basis.
  uint8x16_t start(const std::uint8_t* key) {
    const uint8x16_t bytes = vld1q_u8(key);
    const uint8x16_t tower = transform(input_, bytes);
    if (decrypt_) {
      store(vqtbl1q_u8(bytes, row(kTables.shift_rows[shift_])));
      --slot_;
    } else {
      store(tower);
      ++slot_;
    }
    shift_ = (shift_ + 3) % 4;
    return tower;
  }

  // The next FIPS 197 block of four words after running, whose key words
  // the last word of source continues (RotWord, SubWord, round constant).
  uint8x16_t next(uint8x16_t running, uint8x16_t source) {
    running = veorq_u8(running, vextq_u8(rcon_, vdupq_n_u8(0), 15));
    rcon_ = vextq_u8(rcon_, rcon_, 15);
    const uint8x16_t last = vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(source), 3));
    return mix_in(running, vextq_u8(last, last, 1));
  }

  // The same without RotWord and round constant: the odd blocks of a
  // 256-bit key.
  uint8x16_t next_low(uint8x16_t running, uint8x16_t source) {
    return mix_in(running, vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(source), 3)));
  }

  void emit(uint8x16_t k) {
    k = veorq_u8(k, vdupq_n_u8(kKeyConstant));
    const uint8x16_t shift = row(kTables.shift_rows[shift_]);
    if (decrypt_) {
      // InvMixColumns, so that it can be added after the mixing.
      const uint8x16_t rotate = row(kTables.forward[0]);
      uint8x16_t acc = transform(rows(kTables.mangle[0]), k);
      for (int m = 1; m < 4; ++m) {
        acc = veorq_u8(vqtbl1q_u8(acc, rotate), transform(rows(kTables.mangle[m]), k));
      }
      store(vqtbl1q_u8(acc, shift));
      --slot_;
    } else {
      // Stored as the sum of its three column rotations, which the cipher
      // rotates back into the key itself.
      const uint8x16_t rotate = row(kTables.forward[0]);
      const uint8x16_t r1 = vqtbl1q_u8(k, rotate);
      const uint8x16_t r2 = vqtbl1q_u8(r1, rotate);
      const uint8x16_t r3 = vqtbl1q_u8(r2, rotate);
      store(vqtbl1q_u8(veorq_u8(veorq_u8(r1, r2), r3), shift));
      ++slot_;
    }
    shift_ = (shift_ + 3) % 4;
  }

  void finish(uint8x16_t k) {
    if (!decrypt_) {
      k = vqtbl1q_u8(k, row(kTables.shift_rows[shift_]));
    }
    k = veorq_u8(k, vdupq_n_u8(kKeyConstant));
    store(transform(rows(decrypt_ ? kTables.decrypt_key_output : kTables.encrypt_key_output), k));
  }

 private:
  uint8x16_t mix_in(uint8x16_t running, uint8x16_t word) {
    const uint8x16_t zero = vdupq_n_u8(0);
    running = veorq_u8(running, vextq_u8(zero, running, 12));
    running = veorq_u8(running, vextq_u8(zero, running, 8));
    running = veorq_u8(running, vdupq_n_u8(kKeyConstant));
    const Inverse inv = invert(inversion_, word);
    return veorq_u8(running, lookup(x1_, inv.io, inv.jo));
  }

  void store(uint8x16_t k) { vst1q_u8(out_ + 16 * slot_, k); }

  std::uint8_t* out_;
  bool decrypt_;
  unsigned slot_;
  unsigned shift_;
  Pair input_ = rows(kTables.input);
  Pair inversion_ = rows(kTables.inversion);
  Pair x1_ = rows(kTables.x1);
  uint8x16_t rcon_ = row(kTables.rcon);
};

// The key words were in vector registers the compiler chose; clear the
// ones a call may leave behind (v8-v15 are restored by their savers).
void clear_vector_scratch() {
  __asm__ volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23",
            "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}

void expand_key(const std::uint8_t* key, int bits, AES_KEY* aeskey, bool decrypt) {
  Schedule schedule(aeskey, bits, decrypt);
  uint8x16_t low = schedule.start(key);
  if (bits < 192) {
    for (int round = 1; round < 10; ++round) {
      low = schedule.next(low, low);
      schedule.emit(low);
    }
    schedule.finish(schedule.next(low, low));
  } else if (bits > 192) {
    uint8x16_t high = vld1q_u8(key + 16);
    high = transform(rows(kTables.input), high);
    schedule.emit(high);
    for (int round = 1; round < 7; ++round) {
      low = schedule.next(low, high);
      schedule.emit(low);
      high = schedule.next_low(high, low);
      schedule.emit(high);
    }
    schedule.finish(schedule.next(low, high));
  } else {
    // Six-word groups: `low` holds words 6g .. 6g+3, the high half of
    // `extra` words 6g+4 and 6g+5 (w[i] = w[i-6] ^ w[i-1]).
    const uint8x16_t zero = vdupq_n_u8(0);
    uint8x16_t extra = transform(rows(kTables.input), vld1q_u8(key + 8));
    extra = vcombine_u8(vget_low_u8(zero), vget_high_u8(extra));
    for (int group = 1; group < 8; ++group) {
      const uint8x16_t previous_extra = extra;
      low = schedule.next(low, extra);
      const uint8x16_t last = vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(low), 3));
      extra = veorq_u8(extra, vextq_u8(zero, extra, 12));
      extra = veorq_u8(extra, vcombine_u8(vget_low_u8(zero), vget_high_u8(last)));
      if (group % 2 == 1) {
        schedule.emit(vextq_u8(previous_extra, low, 8));
        schedule.emit(vcombine_u8(vget_high_u8(low), vget_high_u8(extra)));
      } else {
        schedule.emit(low);
      }
    }
    schedule.finish(schedule.next(low, extra));
  }
  clear_vector_scratch();
}

}  // namespace
}  // namespace vperm

int vpaes_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  vperm::expand_key(key, bits, aeskey, false);
  return 0;
}

int vpaes_set_decrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  vperm::expand_key(key, bits, aeskey, true);
  return 0;
}

void vpaes_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::array<uint8x16_t, 1> state = {vld1q_u8(in)};
  vperm::encrypt_states(state, key);
  vst1q_u8(out, state[0]);
}

void vpaes_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::array<uint8x16_t, 1> state = {vld1q_u8(in)};
  vperm::decrypt_states(state, key);
  vst1q_u8(out, state[0]);
}

void vpaes_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                                const std::uint8_t ivec[16]) {
  // An odd block alone first, then pairs.
  const auto encrypt = [](auto& states, const AES_KEY* k) { vperm::encrypt_states(states, k); };
  NeonCtr32 ctr(ivec);
  ctr.groups<1>(in, out, blocks % 2, key, encrypt);
  ctr.groups<2>(in, out, blocks / 2, key, encrypt);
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
      std::array<uint8x16_t, 1> state = {veorq_u8(vld1q_u8(in), chain)};
      vperm::encrypt_states(state, key);
      chain = state[0];
      vst1q_u8(out, chain);
    }
  } else {
    // An odd block alone first, then pairs.
    const auto decrypt = [](auto& states, const AES_KEY* k) { vperm::decrypt_states(states, k); };
    neon_cbc_decrypt_groups<1>(in, out, blocks % 2, key, chain, decrypt);
    neon_cbc_decrypt_groups<2>(in, out, blocks / 2, key, chain, decrypt);
  }
  vst1q_u8(ivec, chain);
}

const Backend kVpaes = {"vpaes",       vpaes_set_encrypt_key,      vpaes_set_decrypt_key, vpaes_encrypt,
                        vpaes_decrypt, vpaes_ctr32_encrypt_blocks, vpaes_cbc_encrypt};

}  // namespace qiz::lc::aes

#endif  // __aarch64__
