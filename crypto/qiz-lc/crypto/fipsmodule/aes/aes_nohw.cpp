// Portable AES. SubBytes is computed, not looked up: the bytes of up to four
// blocks are spread over eight 64-bit bit planes and inverted in GF(2^8)
// (x^254) with AND and XOR only, so neither timing nor memory access depends
// on key or data. The other steps are fixed byte moves and xtime by masks.
// Round keys are the FIPS 197 expanded key bytes in order; decryption runs
// the inverse cipher over the same schedule.
#include <array>
#include <cstring>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

namespace qiz::lc::aes {

namespace {

constexpr std::size_t kBatchBlocks = 4;
constexpr std::size_t kBatchBytes = 16 * kBatchBlocks;

using Planes = std::array<std::uint64_t, 8>;

Planes pack(const std::uint8_t* bytes, std::size_t n) {
  Planes planes{};
  for (std::size_t j = 0; j < n; ++j) {
    for (int k = 0; k < 8; ++k) {
      planes[k] |= static_cast<std::uint64_t>((bytes[j] >> k) & 1) << j;
    }
  }
  return planes;
}

void unpack(const Planes& planes, std::uint8_t* bytes, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    std::uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) {
      byte |= static_cast<std::uint8_t>(((planes[k] >> j) & 1) << k);
    }
    bytes[j] = byte;
  }
}

// Product modulo x^8 + x^4 + x^3 + x + 1.
Planes mul(const Planes& a, const Planes& b) {
  std::uint64_t t[15] = {};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      t[i + j] ^= a[i] & b[j];
    }
  }
  for (int k = 14; k >= 8; --k) {
    t[k - 4] ^= t[k];
    t[k - 5] ^= t[k];
    t[k - 7] ^= t[k];
    t[k - 8] ^= t[k];
  }
  Planes out;
  std::memcpy(out.data(), t, sizeof(out));
  return out;
}

// x^254: the inverse of every non-zero byte, and 0 for 0.
Planes invert(const Planes& x) {
  const Planes x2 = mul(x, x);
  const Planes x3 = mul(x2, x);
  const Planes x6 = mul(x3, x3);
  const Planes x12 = mul(x6, x6);
  const Planes x14 = mul(x12, x2);
  Planes y = mul(x12, x3);  // x^15
  for (int i = 0; i < 4; ++i) {
    y = mul(y, y);  // up to x^240
  }
  return mul(y, x14);
}

std::uint64_t constant_plane(std::uint8_t constant, int bit) { return std::uint64_t{0} - ((constant >> bit) & 1); }

void sub_bytes(std::uint8_t* bytes, std::size_t n) {
  const Planes b = invert(pack(bytes, n));
  Planes s;
  for (int i = 0; i < 8; ++i) {
    s[i] = b[i] ^ b[(i + 4) % 8] ^ b[(i + 5) % 8] ^ b[(i + 6) % 8] ^ b[(i + 7) % 8] ^ constant_plane(0x63, i);
  }
  unpack(s, bytes, n);
}

void inv_sub_bytes(std::uint8_t* bytes, std::size_t n) {
  const Planes s = pack(bytes, n);
  Planes b;
  for (int i = 0; i < 8; ++i) {
    b[i] = s[(i + 2) % 8] ^ s[(i + 5) % 8] ^ s[(i + 7) % 8] ^ constant_plane(0x05, i);
  }
  unpack(invert(b), bytes, n);
}

std::uint8_t xtime(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ (0x1b & (0 - (x >> 7)))); }

// The state is column-major: byte r + 4c is row r of column c.
void shift_rows(std::uint8_t* s) {
  std::uint8_t old[16];
  std::memcpy(old, s, 16);
  for (int r = 1; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      s[r + 4 * c] = old[r + 4 * ((c + r) % 4)];
    }
  }
}

void inv_shift_rows(std::uint8_t* s) {
  std::uint8_t old[16];
  std::memcpy(old, s, 16);
  for (int r = 1; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      s[r + 4 * ((c + r) % 4)] = old[r + 4 * c];
    }
  }
}

void mix_columns(std::uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* col = s + 4 * c;
    const std::uint8_t all = col[0] ^ col[1] ^ col[2] ^ col[3];
    const std::uint8_t first = col[0];
    for (int r = 0; r < 4; ++r) {
      const std::uint8_t next = r == 3 ? first : col[r + 1];
      col[r] ^= all ^ xtime(col[r] ^ next);
    }
  }
}

// InvMixColumns = MixColumns after multiplying by {04}x^2 + {05} per column.
void inv_mix_columns(std::uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* col = s + 4 * c;
    const std::uint8_t u = xtime(xtime(col[0] ^ col[2]));
    const std::uint8_t v = xtime(xtime(col[1] ^ col[3]));
    col[0] ^= u;
    col[1] ^= v;
    col[2] ^= u;
    col[3] ^= v;
  }
  mix_columns(s);
}

const std::uint8_t* round_key(const AES_KEY* key, unsigned round) {
  return reinterpret_cast<const std::uint8_t*>(key->rd_key) + 16 * round;
}

void add_round_key(std::uint8_t* s, const std::uint8_t* k) {
  for (int i = 0; i < 16; ++i) {
    s[i] ^= k[i];
  }
}

// Encrypts blocks (1 to 4) consecutive blocks in place.
void encrypt_batch(const AES_KEY* key, std::uint8_t* state, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    add_round_key(state + 16 * b, round_key(key, 0));
  }
  for (unsigned round = 1; round <= key->rounds; ++round) {
    sub_bytes(state, 16 * blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t* s = state + 16 * b;
      shift_rows(s);
      if (round != key->rounds) {
        mix_columns(s);
      }
      add_round_key(s, round_key(key, round));
    }
  }
}

void decrypt_block(const AES_KEY* key, std::uint8_t* s) {
  add_round_key(s, round_key(key, key->rounds));
  for (unsigned round = key->rounds; round-- > 0;) {
    inv_shift_rows(s);
    inv_sub_bytes(s, 16);
    add_round_key(s, round_key(key, round));
    if (round != 0) {
      inv_mix_columns(s);
    }
  }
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
      sub_bytes(t, 4);
      t[0] ^= rcon;
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      sub_bytes(t, 4);
    }
    for (int j = 0; j < 4; ++j) {
      w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }
  }
  std::memcpy(aeskey->rd_key, w, 4 * words);
  aeskey->rounds = rounds;
  return 0;
}

void nohw_encrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::uint8_t state[16];
  std::memcpy(state, in, 16);
  encrypt_batch(key, state, 1);
  std::memcpy(out, state, 16);
}

void nohw_decrypt(const std::uint8_t* in, std::uint8_t* out, const AES_KEY* key) {
  std::uint8_t state[16];
  std::memcpy(state, in, 16);
  decrypt_block(key, state);
  std::memcpy(out, state, 16);
}

void nohw_ctr32_encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                               const std::uint8_t ivec[16]) {
  std::uint32_t counter = load_be<std::uint32_t>(ivec + 12);
  while (blocks != 0) {
    const std::size_t batch = blocks < kBatchBlocks ? blocks : kBatchBlocks;
    std::uint8_t stream[kBatchBytes];
    for (std::size_t b = 0; b < batch; ++b) {
      std::memcpy(stream + 16 * b, ivec, 12);
      store_be(stream + 16 * b + 12, static_cast<std::uint32_t>(counter + b));
    }
    encrypt_batch(key, stream, batch);
    for (std::size_t i = 0; i < 16 * batch; ++i) {
      out[i] = in[i] ^ stream[i];
    }
    in += 16 * batch;
    out += 16 * batch;
    blocks -= batch;
    counter += static_cast<std::uint32_t>(batch);
  }
}

const Backend kNohw = {"nohw",       nohw_set_encrypt_key, nohw_set_encrypt_key,
                       nohw_encrypt, nohw_decrypt,         nohw_ctr32_encrypt_blocks};

}  // namespace qiz::lc::aes
