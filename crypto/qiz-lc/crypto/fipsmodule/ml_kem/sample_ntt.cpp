// Matrix entries by rejection sampling from SHAKE128. The input ρ is public,
// so the rejection may branch on the candidates.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mlkem {

namespace {

// The 32 bytes of ρ and two index bytes; the rest of a 64-byte slot is not absorbed.
constexpr std::size_t kSampleInputBytes = 34;
constexpr std::size_t kShake128Rate = SHAKE128_BLOCKSIZE;

// One more block for an entry holding `count` coefficients. The vector rule
// rewrites the whole polynomial, so it only serves an empty one.
unsigned continue_sampling(Poly* out, unsigned count, const std::uint8_t block[kShake128Rate]) {
#if defined(__aarch64__)
  if (count == 0 && has_neon()) {
    const int accepted = mlkem_rej_uniform_vector(out, block, kShake128Rate, MLKEM_REJ_TABLE);
    if (accepted != -1) {
      return static_cast<unsigned>(accepted);
    }
  }
#endif
  // A block is 168 bytes, exactly 56 groups of three, so no group straddles two blocks and each
  // block can be parsed alone.
  return mlkem_rej_uniform_portable(out, count, block, kShake128Rate);
}

}  // namespace

// Three bytes hold two 12-bit candidates, kept in stream order when below q. The bytes 00 1D D0
// give d1 = 0xD00 = 3328, which is kept, and d2 = 0xD01 = 3329, which is rejected. A trailing
// group of fewer than three bytes is ignored.
unsigned mlkem_rej_uniform_portable(Poly* out, unsigned count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t at = 0; count < kN && at + 3 <= len; at += 3) {
    const unsigned d1 = buf[at] | (buf[at + 1] & 0x0Fu) << 8;
    const unsigned d2 = buf[at + 1] >> 4 | unsigned{buf[at + 2]} << 4;
    if (d1 < kQ) {
      out->coeffs[count++] = static_cast<std::int16_t>(d1);
    }
    // d1 may just have filled the last coefficient, so count is tested again before a write that
    // would otherwise land past the array.
    if (d2 < kQ && count < kN) {
      out->coeffs[count++] = static_cast<std::int16_t>(d2);
    }
  }
  return count;
}

unsigned mlkem_rej_uniform(Poly* out, const std::uint8_t buf[kSampleBufferBytes]) {
#if defined(__aarch64__)
  if (has_neon()) {
    const int accepted = mlkem_rej_uniform_vector(out, buf, kSampleBufferBytes, MLKEM_REJ_TABLE);
    if (accepted != -1) {
      return static_cast<unsigned>(accepted);
    }
  }
#endif
  return mlkem_rej_uniform_portable(out, 0, buf, kSampleBufferBytes);
}

void mlkem_sample_ntt_x4(Poly* p0, Poly* p1, Poly* p2, Poly* p3, const std::uint8_t seeds[4][kSeedSlotBytes]) {
  Poly* const out[4] = {p0, p1, p2, p3};
  std::uint64_t state[4 * 25];
  // Three blocks per lane up front nearly always suffice.
  std::uint8_t buf[4][512];
  SHAKE128_Init_x4(state);
  SHAKE128_Absorb_once_x4(state, seeds[0], seeds[1], seeds[2], seeds[3], kSampleInputBytes);
  // Three blocks fill 504 of the 512 bytes, just what mlkem_rej_uniform reads. They hold 336
  // candidates, of which about 273 pass on average (3329 in 4096), against the 256 needed.
  SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], state, 3);
  unsigned count[4];
  for (int i = 0; i < 4; ++i) {
    count[i] = mlkem_rej_uniform(out[i], buf[i]);
  }
  // The lanes can only advance together, so a full lane is squeezed too and its block ignored.
  // Each squeeze overwrites the start of buf, so a lane that is still short must consume its block
  // before the next one.
  while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
    SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], state, 1);
    for (int i = 0; i < 4; ++i) {
      if (count[i] < kN) {
        count[i] = continue_sampling(out[i], count[i], buf[i]);
      }
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Eight entries four at a time; the ninth from a single stream.
void mlkem768_sample_matrix(Poly a[9], const std::uint8_t rho[32], bool transposed) {
  std::uint8_t seeds[4][kSeedSlotBytes] = {};
  for (auto& seed : seeds) {
    std::memcpy(seed, rho, 32);
  }
  for (int first = 0; first < 8; first += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      const auto i = static_cast<std::uint8_t>((first + lane) / 3);
      const auto j = static_cast<std::uint8_t>((first + lane) % 3);
      // Entry 5 has i = 1 and j = 2, so its index bytes are 2, 1, or 1, 2 when transposed.
      seeds[lane][32] = transposed ? i : j;
      seeds[lane][33] = transposed ? j : i;
    }
    mlkem_sample_ntt_x4(&a[first], &a[first + 1], &a[first + 2], &a[first + 3], seeds);
  }
  // Entry 8 is (2, 2): its index bytes are equal, so transposed makes no difference here.
  seeds[0][32] = 2;
  seeds[0][33] = 2;
  KECCAK1600_CTX ctx;
  std::uint8_t buf[kSampleBufferBytes];
  SHAKE_Init(&ctx, kShake128Rate);
  SHAKE_Absorb(&ctx, seeds[0], kSampleInputBytes);
  SHAKE_Squeeze(buf, &ctx, sizeof buf);
  unsigned count = mlkem_rej_uniform(&a[8], buf);
  while (count < kN) {
    // The context keeps its place in the stream, so the first pass reads bytes 504 to 671 and the
    // coefficients follow on from those already held.
    SHAKE_Squeeze(buf, &ctx, kShake128Rate);
    count = continue_sampling(&a[8], count, buf);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(seeds, sizeof seeds);
}

}  // namespace qiz::lc::mlkem
