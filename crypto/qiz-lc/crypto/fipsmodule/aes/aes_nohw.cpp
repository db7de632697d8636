// Portable AES, bit-sliced over batches of eight blocks. The state stays in
// eight 128-bit bit planes for the whole batch: plane k holds bit k of every
// state byte, byte position p of the state in bits 8p..8p+7 (one bit per
// block). SubBytes is a fixed circuit of AND, XOR and XNOR gates, ShiftRows and MixColumns are plane shifts
// and masks, so neither timing nor memory access depends on key or data.
// Round keys are the FIPS 197 expanded key bytes in order; each call slices
// the ones it needs once. Decryption runs the inverse cipher over the same
// schedule.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

namespace qiz::lc::aes {

namespace {

__extension__ typedef unsigned __int128 Plane;

constexpr std::size_t kBatchBlocks = 8;
constexpr std::size_t kBatchBytes = 16 * kBatchBlocks;

struct Planes {
  Plane bit[8];
};

struct SlicedKeys {
  Planes round[AES_MAXNR + 1];
};

constexpr Plane repeat32(std::uint32_t word) {
  Plane out = 0;
  for (int i = 0; i < 4; ++i) {
    out = (out << 32) | word;
  }
  return out;
}

// Byte rows of the column-major state: byte p = r + 4c sits in row r.
constexpr Plane kRow[4] = {repeat32(0x000000ff), repeat32(0x0000ff00), repeat32(0x00ff0000), repeat32(0xff000000)};

// Transposes an 8 x 8 bit matrix: bit j of byte i <-> bit i of byte j.
std::uint64_t transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aa;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000cccc;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0;
  x ^= t ^ (t << 28);
  return x;
}

// blocks: kBatchBytes bytes, block b at 16b.
Planes slice(const std::uint8_t* blocks) {
  Planes out{};
  for (int p = 0; p < 16; ++p) {
    std::uint64_t column = 0;
    for (std::size_t b = 0; b < kBatchBlocks; ++b) {
      column |= static_cast<std::uint64_t>(blocks[16 * b + p]) << (8 * b);
    }
    const std::uint64_t bits = transpose8(column);
    for (int k = 0; k < 8; ++k) {
      out.bit[k] |= static_cast<Plane>((bits >> (8 * k)) & 0xff) << (8 * p);
    }
  }
  return out;
}

void unslice(const Planes& planes, std::uint8_t* blocks) {
  for (int p = 0; p < 16; ++p) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
      bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(planes.bit[k] >> (8 * p))) << (8 * k);
    }
    const std::uint64_t column = transpose8(bits);
    for (std::size_t b = 0; b < kBatchBlocks; ++b) {
      blocks[16 * b + p] = static_cast<std::uint8_t>(column >> (8 * b));
    }
  }
}

Plane all_if(unsigned bit) { return Plane{0} - (bit & 1); }

// Byte k of the result is 0xff when bit k of byte is set, else 0.
std::uint64_t spread_bits(std::uint8_t byte) {
  const std::uint64_t bits = (byte * std::uint64_t{0x0101010101010101}) & 0x8040201008040201;
  const std::uint64_t nonzero = ((bits + 0x7f7f7f7f7f7f7f7f) | bits) & 0x8080808080808080;
  return (nonzero >> 7) * 0xff;
}

// One round key, the same for every block of the batch.
Planes slice_key(const std::uint8_t key[16]) {
  std::uint64_t halves[8][2] = {};
  for (int p = 0; p < 16; ++p) {
    const std::uint64_t spread = spread_bits(key[p]);
    for (int k = 0; k < 8; ++k) {
      halves[k][p / 8] |= ((spread >> (8 * k)) & 0xff) << (8 * (p % 8));
    }
  }
  Planes out;
  for (int k = 0; k < 8; ++k) {
    out.bit[k] = (static_cast<Plane>(halves[k][1]) << 64) | halves[k][0];
  }
  OPENSSL_cleanse(halves, sizeof halves);
  return out;
}

const std::uint8_t* round_key(const AES_KEY* key, unsigned round) {
  return reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * round;
}

void slice_keys(const AES_KEY* key, SlicedKeys* out) {
  for (unsigned round = 0; round <= key->rounds; ++round) {
    out->round[round] = slice_key(round_key(key, round));
  }
}

// SubBytes on eight planes (s[k] = bit k) as Boyar and Peralta's circuit of
// 113 AND, XOR and XNOR gates ("A depth-16 circuit for the AES S-box",
// 2011). Their inputs U0..U7 and outputs S0..S7 count from the top bit.
template <typename P>
void sbox(P s[8]) {
  const P U0 = s[7], U1 = s[6], U2 = s[5], U3 = s[4], U4 = s[3], U5 = s[2], U6 = s[1], U7 = s[0];
  const P T1 = static_cast<P>(U0 ^ U3);
  const P T2 = static_cast<P>(U0 ^ U5);
  const P T3 = static_cast<P>(U0 ^ U6);
  const P T4 = static_cast<P>(U3 ^ U5);
  const P T5 = static_cast<P>(U4 ^ U6);
  const P T6 = static_cast<P>(T1 ^ T5);
  const P T7 = static_cast<P>(U1 ^ U2);
  const P T8 = static_cast<P>(U7 ^ T6);
  const P T9 = static_cast<P>(U7 ^ T7);
  const P T10 = static_cast<P>(T6 ^ T7);
  const P T11 = static_cast<P>(U1 ^ U5);
  const P T12 = static_cast<P>(U2 ^ U5);
  const P T13 = static_cast<P>(T3 ^ T4);
  const P T14 = static_cast<P>(T6 ^ T11);
  const P T15 = static_cast<P>(T5 ^ T11);
  const P T16 = static_cast<P>(T5 ^ T12);
  const P T17 = static_cast<P>(T9 ^ T16);
  const P T18 = static_cast<P>(U3 ^ U7);
  const P T19 = static_cast<P>(T7 ^ T18);
  const P T20 = static_cast<P>(T1 ^ T19);
  const P T21 = static_cast<P>(U6 ^ U7);
  const P T22 = static_cast<P>(T7 ^ T21);
  const P T23 = static_cast<P>(T2 ^ T22);
  const P T24 = static_cast<P>(T2 ^ T10);
  const P T25 = static_cast<P>(T20 ^ T17);
  const P T26 = static_cast<P>(T3 ^ T16);
  const P T27 = static_cast<P>(T1 ^ T12);
  const P M1 = static_cast<P>(T13 & T6);
  const P M2 = static_cast<P>(T23 & T8);
  const P M3 = static_cast<P>(T14 ^ M1);
  const P M4 = static_cast<P>(T19 & U7);
  const P M5 = static_cast<P>(M4 ^ M1);
  const P M6 = static_cast<P>(T3 & T16);
  const P M7 = static_cast<P>(T22 & T9);
  const P M8 = static_cast<P>(T26 ^ M6);
  const P M9 = static_cast<P>(T20 & T17);
  const P M10 = static_cast<P>(M9 ^ M6);
  const P M11 = static_cast<P>(T1 & T15);
  const P M12 = static_cast<P>(T4 & T27);
  const P M13 = static_cast<P>(M12 ^ M11);
  const P M14 = static_cast<P>(T2 & T10);
  const P M15 = static_cast<P>(M14 ^ M11);
  const P M16 = static_cast<P>(M3 ^ M2);
  const P M17 = static_cast<P>(M5 ^ T24);
  const P M18 = static_cast<P>(M8 ^ M7);
  const P M19 = static_cast<P>(M10 ^ M15);
  const P M20 = static_cast<P>(M16 ^ M13);
  const P M21 = static_cast<P>(M17 ^ M15);
  const P M22 = static_cast<P>(M18 ^ M13);
  const P M23 = static_cast<P>(M19 ^ T25);
  const P M24 = static_cast<P>(M22 ^ M23);
  const P M25 = static_cast<P>(M22 & M20);
  const P M26 = static_cast<P>(M21 ^ M25);
  const P M27 = static_cast<P>(M20 ^ M21);
  const P M28 = static_cast<P>(M23 ^ M25);
  const P M29 = static_cast<P>(M28 & M27);
  const P M30 = static_cast<P>(M26 & M24);
  const P M31 = static_cast<P>(M20 & M23);
  const P M32 = static_cast<P>(M27 & M31);
  const P M33 = static_cast<P>(M27 ^ M25);
  const P M34 = static_cast<P>(M21 & M22);
  const P M35 = static_cast<P>(M24 & M34);
  const P M36 = static_cast<P>(M24 ^ M25);
  const P M37 = static_cast<P>(M21 ^ M29);
  const P M38 = static_cast<P>(M32 ^ M33);
  const P M39 = static_cast<P>(M23 ^ M30);
  const P M40 = static_cast<P>(M35 ^ M36);
  const P M41 = static_cast<P>(M38 ^ M40);
  const P M42 = static_cast<P>(M37 ^ M39);
  const P M43 = static_cast<P>(M37 ^ M38);
  const P M44 = static_cast<P>(M39 ^ M40);
  const P M45 = static_cast<P>(M42 ^ M41);
  const P M46 = static_cast<P>(M44 & T6);
  const P M47 = static_cast<P>(M40 & T8);
  const P M48 = static_cast<P>(M39 & U7);
  const P M49 = static_cast<P>(M43 & T16);
  const P M50 = static_cast<P>(M38 & T9);
  const P M51 = static_cast<P>(M37 & T17);
  const P M52 = static_cast<P>(M42 & T15);
  const P M53 = static_cast<P>(M45 & T27);
  const P M54 = static_cast<P>(M41 & T10);
  const P M55 = static_cast<P>(M44 & T13);
  const P M56 = static_cast<P>(M40 & T23);
  const P M57 = static_cast<P>(M39 & T19);
  const P M58 = static_cast<P>(M43 & T3);
  const P M59 = static_cast<P>(M38 & T22);
  const P M60 = static_cast<P>(M37 & T20);
  const P M61 = static_cast<P>(M42 & T1);
  const P M62 = static_cast<P>(M45 & T4);
  const P M63 = static_cast<P>(M41 & T2);
  const P L0 = static_cast<P>(M61 ^ M62);
  const P L1 = static_cast<P>(M50 ^ M56);
  const P L2 = static_cast<P>(M46 ^ M48);
  const P L3 = static_cast<P>(M47 ^ M55);
  const P L4 = static_cast<P>(M54 ^ M58);
  const P L5 = static_cast<P>(M49 ^ M61);
  const P L6 = static_cast<P>(M62 ^ L5);
  const P L7 = static_cast<P>(M46 ^ L3);
  const P L8 = static_cast<P>(M51 ^ M59);
  const P L9 = static_cast<P>(M52 ^ M53);
  const P L10 = static_cast<P>(M53 ^ L4);
  const P L11 = static_cast<P>(M60 ^ L2);
  const P L12 = static_cast<P>(M48 ^ M51);
  const P L13 = static_cast<P>(M50 ^ L0);
  const P L14 = static_cast<P>(M52 ^ M61);
  const P L15 = static_cast<P>(M55 ^ L1);
  const P L16 = static_cast<P>(M56 ^ L0);
  const P L17 = static_cast<P>(M57 ^ L1);
  const P L18 = static_cast<P>(M58 ^ L8);
  const P L19 = static_cast<P>(M63 ^ L4);
  const P L20 = static_cast<P>(L0 ^ L1);
  const P L21 = static_cast<P>(L1 ^ L7);
  const P L22 = static_cast<P>(L3 ^ L12);
  const P L23 = static_cast<P>(L18 ^ L2);
  const P L24 = static_cast<P>(L15 ^ L9);
  const P L25 = static_cast<P>(L6 ^ L10);
  const P L26 = static_cast<P>(L7 ^ L9);
  const P L27 = static_cast<P>(L8 ^ L10);
  const P L28 = static_cast<P>(L11 ^ L14);
  const P L29 = static_cast<P>(L11 ^ L17);
  s[7] = static_cast<P>(L6 ^ L24);
  s[6] = static_cast<P>(~(L16 ^ L26));
  s[5] = static_cast<P>(~(L19 ^ L28));
  s[4] = static_cast<P>(L6 ^ L21);
  s[3] = static_cast<P>(L20 ^ L22);
  s[2] = static_cast<P>(L25 ^ L29);
  s[1] = static_cast<P>(~(L13 ^ L27));
  s[0] = static_cast<P>(~(L6 ^ L23));
}

void sub_bytes(Planes& s) { sbox(s.bit); }

// The inverse S-box from the forward one: with f(z) = A^-1(z ^ 0x63), the
// inverse of the affine map A, InvSubBytes(y) = f(SubBytes(f(y))).
void inverse_affine(Planes& s) {
  constexpr std::uint8_t kInverseAffine = 0x05;  // A^-1(0x63)
  Planes b;
  for (int i = 0; i < 8; ++i) {
    b.bit[i] = s.bit[(i + 2) % 8] ^ s.bit[(i + 5) % 8] ^ s.bit[(i + 7) % 8] ^ all_if(kInverseAffine >> i);
  }
  s = b;
}

void inv_sub_bytes(Planes& s) {
  inverse_affine(s);
  sub_bytes(s);
  inverse_affine(s);
}

Plane rotate_right(Plane x, int bits) { return bits == 0 ? x : (x >> bits) | (x << (128 - bits)); }

// Row r moves r columns left: byte r + 4c takes byte r + 4(c + r).
void shift_rows(Planes& s) {
  for (Plane& plane : s.bit) {
    plane = (plane & kRow[0]) | rotate_right(plane & kRow[1], 32) | rotate_right(plane & kRow[2], 64) |
            rotate_right(plane & kRow[3], 96);
  }
}

void inv_shift_rows(Planes& s) {
  for (Plane& plane : s.bit) {
    plane = (plane & kRow[0]) | rotate_right(plane & kRow[1], 96) | rotate_right(plane & kRow[2], 64) |
            rotate_right(plane & kRow[3], 32);
  }
}

// Within each column, row r takes the byte of row r + n (mod 4).
Plane rotate_rows(Plane x, int n) {
  const Plane low = kRow[0] | (n < 3 ? kRow[1] : 0) | (n < 2 ? kRow[2] : 0);  // rows 0 .. 3 - n
  return ((x >> (8 * n)) & low) | ((x << (8 * (4 - n))) & ~low);
}

Planes xtime(const Planes& a) {
  return {{a.bit[7], a.bit[0] ^ a.bit[7], a.bit[1], a.bit[2] ^ a.bit[7], a.bit[3] ^ a.bit[7], a.bit[4], a.bit[5],
           a.bit[6]}};
}

// out_r = a_r ^ (a_0 ^ a_1 ^ a_2 ^ a_3) ^ xtime(a_r ^ a_(r+1)).
void mix_columns(Planes& s) {
  Planes u;
  for (int k = 0; k < 8; ++k) {
    u.bit[k] = s.bit[k] ^ rotate_rows(s.bit[k], 1);
  }
  const Planes doubled = xtime(u);
  for (int k = 0; k < 8; ++k) {
    s.bit[k] ^= u.bit[k] ^ rotate_rows(u.bit[k], 2) ^ doubled.bit[k];
  }
}

// InvMixColumns = MixColumns after adding {04}(a_r ^ a_(r+2)) to each byte.
void inv_mix_columns(Planes& s) {
  Planes w;
  for (int k = 0; k < 8; ++k) {
    w.bit[k] = s.bit[k] ^ rotate_rows(s.bit[k], 2);
  }
  w = xtime(xtime(w));
  for (int k = 0; k < 8; ++k) {
    s.bit[k] ^= w.bit[k];
  }
  mix_columns(s);
}

void add_round_key(Planes& s, const Planes& k) {
  for (int i = 0; i < 8; ++i) {
    s.bit[i] ^= k.bit[i];
  }
}

void encrypt_planes(Planes& s, const SlicedKeys& keys, unsigned rounds) {
  add_round_key(s, keys.round[0]);
  for (unsigned round = 1; round <= rounds; ++round) {
    sub_bytes(s);
    shift_rows(s);
    if (round != rounds) {
      mix_columns(s);
    }
    add_round_key(s, keys.round[round]);
  }
}

void decrypt_planes(Planes& s, const SlicedKeys& keys, unsigned rounds) {
  add_round_key(s, keys.round[rounds]);
  for (unsigned round = rounds; round-- > 0;) {
    inv_shift_rows(s);
    inv_sub_bytes(s);
    add_round_key(s, keys.round[round]);
    if (round != 0) {
      inv_mix_columns(s);
    }
  }
}

// Runs one block through a batch on its own; the rest of the batch is zero.
template <typename Cipher>
void one_block(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key, Cipher cipher) {
  SlicedKeys keys;
  slice_keys(key, &keys);
  std::uint8_t batch[kBatchBytes] = {};
  std::memcpy(batch, in, 16);
  Planes s = slice(batch);
  cipher(s, keys, key->rounds);
  unslice(s, batch);
  std::memcpy(out, batch, 16);
  OPENSSL_cleanse(&keys, sizeof keys);
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(batch, sizeof batch);
}

std::uint8_t xtime_byte(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ (0x1b & (0 - (x >> 7)))); }

// SubWord of the key expansion, through the same circuit on planes of four
// bits.
void sub_word(std::uint8_t word[4]) {
  std::uint8_t planes[8] = {};
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 4; ++j) {
      planes[k] = static_cast<std::uint8_t>(planes[k] | (((word[j] >> k) & 1) << j));
    }
  }
  sbox(planes);
  for (int j = 0; j < 4; ++j) {
    std::uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) {
      byte = static_cast<std::uint8_t>(byte | (((planes[k] >> j) & 1) << k));
    }
    word[j] = byte;
  }
  OPENSSL_cleanse(planes, sizeof planes);
}

}  // namespace

int nohw_set_encrypt_key(const std::uint8_t* key, int bits, AES_KEY* aeskey) {
  const unsigned nk = static_cast<unsigned>(bits) / 32;
  const unsigned rounds = nk + 6;
  const unsigned words = 4 * (rounds + 1);
  std::uint8_t w[4 * 4 * (AES_MAXNR + 1)];
  std::memcpy(w, key, 4 * nk);
  std::uint8_t rcon = 1;
  for (unsigned i = nk; i < words; ++i) {
    std::uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const std::uint8_t first = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = first;
      sub_word(t);
      t[0] ^= rcon;
      rcon = xtime_byte(rcon);
    } else if (nk > 6 && i % nk == 4) {
      sub_word(t);
    }
    for (int j = 0; j < 4; ++j) {
      w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }
  }
  std::memcpy(aeskey->rd_key, w, 4 * words);
  aeskey->rounds = rounds;
  OPENSSL_cleanse(w, sizeof w);
  return 0;
}

void nohw_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  one_block(in, out, key, encrypt_planes);
}

void nohw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  one_block(in, out, key, decrypt_planes);
}

void nohw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                               const std::uint8_t ivec[16]) {
  SlicedKeys keys;
  slice_keys(key, &keys);
  std::uint8_t stream[kBatchBytes];
  std::uint32_t counter = load_be<std::uint32_t>(ivec + 12);
  while (blocks != 0) {
    const std::size_t batch = blocks < kBatchBlocks ? blocks : kBatchBlocks;
    for (std::size_t b = 0; b < kBatchBlocks; ++b) {
      std::memcpy(stream + 16 * b, ivec, 12);
      store_be(stream + 16 * b + 12, static_cast<std::uint32_t>(counter + b));
    }
    Planes s = slice(stream);
    encrypt_planes(s, keys, key->rounds);
    unslice(s, stream);
    for (std::size_t i = 0; i < 16 * batch; ++i) {
      out[i] = in[i] ^ stream[i];
    }
    in += 16 * batch;
    out += 16 * batch;
    blocks -= batch;
    counter += static_cast<std::uint32_t>(batch);
  }
  OPENSSL_cleanse(stream, sizeof stream);
  OPENSSL_cleanse(&keys, sizeof keys);
}

void nohw_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key,
                      std::uint8_t ivec[16], int enc) {
  std::size_t blocks = len / 16;  // callers pass whole blocks
  if (blocks == 0) {
    return;
  }
  SlicedKeys keys;
  slice_keys(key, &keys);
  std::uint8_t batch[kBatchBytes] = {};
  Planes s;
  std::uint8_t chain[16];
  std::memcpy(chain, ivec, 16);
  if (enc != 0) {
    // Every block waits for the one before: one block per batch.
    for (; blocks != 0; --blocks, in += 16, out += 16) {
      for (std::size_t i = 0; i < 16; ++i) {
        batch[i] = in[i] ^ chain[i];
      }
      s = slice(batch);
      encrypt_planes(s, keys, key->rounds);
      unslice(s, batch);
      std::memcpy(out, batch, 16);
      std::memcpy(chain, batch, 16);
    }
  } else {
    // Each batch's ciphertext is kept apart: with out == in it is
    // overwritten before the next block needs it for chaining.
    std::uint8_t ciphertext[kBatchBytes];
    while (blocks != 0) {
      const std::size_t batch_blocks = blocks < kBatchBlocks ? blocks : kBatchBlocks;
      const std::size_t bytes = 16 * batch_blocks;
      std::memcpy(ciphertext, in, bytes);
      std::memcpy(batch, in, bytes);
      s = slice(batch);
      decrypt_planes(s, keys, key->rounds);
      unslice(s, batch);
      for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = batch[i] ^ (i < 16 ? chain[i] : ciphertext[i - 16]);
      }
      std::memcpy(chain, ciphertext + bytes - 16, 16);
      in += bytes;
      out += bytes;
      blocks -= batch_blocks;
    }
  }
  std::memcpy(ivec, chain, 16);
  OPENSSL_cleanse(&keys, sizeof keys);
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(batch, sizeof batch);
}

const Backend kNohw = {"nohw",       nohw_set_encrypt_key,      nohw_set_encrypt_key, nohw_encrypt,
                       nohw_decrypt, nohw_ctr32_encrypt_blocks, nohw_cbc_encrypt};

}  // namespace qiz::lc::aes
