// The Keccak permutation dispatch and the sponge steps on bare lanes.
#include <algorithm>
#include <cstring>

#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::sha {

void keccak_f1600(std::uint64_t state[25]) {
  if ((OPENSSL_armcap & cpucap::kKeccakCoreMask) != 0) {
    keccak_f1600_tuned(state, keccak::kRoundConstants);
  } else {
    keccak_f1600_plain(state);
  }
}

void keccak_f1600_x4(std::uint64_t states[4 * 25]) {
#if defined(__aarch64__)
  // The hybrid routine is meant for the Neoverse N1 alone.
  if ((OPENSSL_armcap & cpucap::kKeccakCoreMask) == cpucap::kNeoverseServerCore) {
    keccak_f1600_x4_hybrid(states, keccak::kRoundConstants);
    return;
  }
#endif
  for (int i = 0; i < 4; ++i) {
    keccak_f1600(states + 25 * i);
  }
}

}  // namespace qiz::lc::sha

using qiz::lc::sha::keccak_f1600;

namespace {

// A rate of 0 (a context never set up) would absorb forever.
void check_rate(std::size_t r) { QIZ_LC_ASSERT(r != 0 && r < 200 && r % 8 == 0); }

}  // namespace

void KeccakF1600_XORBytes(uint64_t A[25], const uint8_t* data, size_t len) {
  QIZ_LC_ASSERT(len <= 200 && len % 8 == 0);
  for (std::size_t i = 0; i < len / 8; ++i) {
    A[i] ^= qiz::lc::load_le<std::uint64_t>(data + 8 * i);
  }
}

void KeccakF1600_ExtractBytes(uint64_t A[25], uint8_t* out, size_t len) {
  QIZ_LC_ASSERT(len <= 200);
  // Lanes are little-endian, so the state's bytes are the sponge's bytes.
  std::memcpy(out, A, len);
}

size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t* data, size_t len, size_t r) {
  check_rate(r);
  for (; len >= r; data += r, len -= r) {
    KeccakF1600_XORBytes(A, data, r);
    keccak_f1600(A);
  }
  return len;
}

void Keccak1600_Squeeze(uint64_t A[25], uint8_t* out, size_t len, size_t r, int padded) {
  check_rate(r);
  if (len == 0) {
    return;
  }
  if (padded != 0) {
    keccak_f1600(A);
  }
  for (;;) {
    const std::size_t n = std::min(len, r);
    KeccakF1600_ExtractBytes(A, out, n);
    out += n;
    len -= n;
    if (len == 0) {
      return;
    }
    keccak_f1600(A);
  }
}

void Keccak1600_Absorb_once_x4(uint64_t A[4 * 25], const uint8_t* in0, const uint8_t* in1, const uint8_t* in2,
                               const uint8_t* in3, size_t len, size_t r, uint8_t pad) {
  QIZ_LC_ASSERT(r <= SHA3_MAX_BLOCKSIZE && r % 8 == 0);
  const uint8_t* in[4] = {in0, in1, in2, in3};
  for (; len >= r; len -= r) {
    for (int i = 0; i < 4; ++i) {
      KeccakF1600_XORBytes(A + 25 * i, in[i], r);
      in[i] += r;
    }
    qiz::lc::sha::keccak_f1600_x4(A);
  }
  uint8_t block[4][SHA3_MAX_BLOCKSIZE] = {};
  for (int i = 0; i < 4; ++i) {
    if (len != 0) {
      std::memcpy(block[i], in[i], len);
    }
    block[i][len] = pad;
    block[i][r - 1] |= 0x80;
    KeccakF1600_XORBytes(A + 25 * i, block[i], r);
  }
  OPENSSL_cleanse(block, sizeof block);
}

void Keccak1600_Squeezeblocks_x4(uint64_t A[4 * 25], uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3,
                                 size_t blocks, size_t r) {
  uint8_t* out[4] = {out0, out1, out2, out3};
  for (; blocks != 0; --blocks) {
    qiz::lc::sha::keccak_f1600_x4(A);
    for (int i = 0; i < 4; ++i) {
      KeccakF1600_ExtractBytes(A + 25 * i, out[i], r);
      out[i] += r;
    }
  }
}
