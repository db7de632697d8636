// ChaCha20 on Advanced SIMD: four blocks at a time, one per 32-bit lane, and
// eight per iteration from 512 bytes on. Keystream passes through a stack
// buffer that is wiped before returning.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"

namespace qiz::lc::chacha {

namespace {

constexpr std::uint32_t kNeonSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

template <int N>
uint32x4_t rotl(uint32x4_t v) {
  return vsriq_n_u32(vshlq_n_u32(v, N), v, 32 - N);
}

void quarter_round(uint32x4_t* x, int a, int b, int c, int d) {
  x[a] = vaddq_u32(x[a], x[b]);
  x[d] = vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(veorq_u32(x[d], x[a]))));
  x[c] = vaddq_u32(x[c], x[d]);
  x[b] = rotl<12>(veorq_u32(x[b], x[c]));
  x[a] = vaddq_u32(x[a], x[b]);
  x[d] = rotl<8>(veorq_u32(x[d], x[a]));
  x[c] = vaddq_u32(x[c], x[d]);
  x[b] = rotl<7>(veorq_u32(x[b], x[c]));
}

// Writes the four rows of words 4*row .. 4*row+3 of each lane's block.
void store_transposed(std::uint8_t* out, uint32x4_t a, uint32x4_t b, uint32x4_t c, uint32x4_t d) {
  const uint32x4_t t0 = vtrn1q_u32(a, b);
  const uint32x4_t t1 = vtrn2q_u32(a, b);
  const uint32x4_t t2 = vtrn1q_u32(c, d);
  const uint32x4_t t3 = vtrn2q_u32(c, d);
  const auto u64 = [](uint32x4_t v) { return vreinterpretq_u64_u32(v); };
  vst1q_u8(out, vreinterpretq_u8_u64(vtrn1q_u64(u64(t0), u64(t2))));
  vst1q_u8(out + 64, vreinterpretq_u8_u64(vtrn1q_u64(u64(t1), u64(t3))));
  vst1q_u8(out + 128, vreinterpretq_u8_u64(vtrn2q_u64(u64(t0), u64(t2))));
  vst1q_u8(out + 192, vreinterpretq_u8_u64(vtrn2q_u64(u64(t1), u64(t3))));
}

void xor_into(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream, std::size_t len) {
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    vst1q_u8(out + i, veorq_u8(vld1q_u8(in + i), vld1q_u8(stream + i)));
  }
  for (; i < len; ++i) {
    out[i] = in[i] ^ stream[i];
  }
}

}  // namespace

void neon_four_blocks(std::uint8_t out[4 * kBlockBytes], const std::uint32_t key[8], const std::uint32_t counter[4]) {
  static const std::uint32_t kLanes[4] = {0, 1, 2, 3};
  uint32x4_t input[16];
  for (int i = 0; i < 4; ++i) input[i] = vdupq_n_u32(kNeonSigma[i]);
  for (int i = 0; i < 8; ++i) input[4 + i] = vdupq_n_u32(key[i]);
  input[12] = vaddq_u32(vdupq_n_u32(counter[0]), vld1q_u32(kLanes));
  for (int i = 1; i < 4; ++i) input[12 + i] = vdupq_n_u32(counter[i]);
  uint32x4_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  twenty_rounds([&x](int a, int b, int c, int d) { quarter_round(x, a, b, c, d); });
  for (int i = 0; i < 16; ++i) x[i] = vaddq_u32(x[i], input[i]);
  for (int row = 0; row < 4; ++row) {
    store_transposed(out + 16 * row, x[4 * row], x[4 * row + 1], x[4 * row + 2], x[4 * row + 3]);
  }
}

void ChaCha20_ctr32_neon(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]) {
  std::uint32_t record[4] = {counter[0], counter[1], counter[2], counter[3]};
  std::uint8_t stream[8 * kBlockBytes];
  if (len >= 8 * kBlockBytes) {
    for (; len >= 8 * kBlockBytes; len -= 8 * kBlockBytes, in += 8 * kBlockBytes, out += 8 * kBlockBytes) {
      neon_four_blocks(stream, key, record);
      record[0] += 4;
      neon_four_blocks(stream + 4 * kBlockBytes, key, record);
      record[0] += 4;
      xor_into(out, in, stream, 8 * kBlockBytes);
    }
    if (len > 0 && len < 3 * kBlockBytes) {
      OPENSSL_cleanse(stream, sizeof stream);
      ChaCha20_ctr32_nohw(out, in, len, key, record);
      return;
    }
  }
  while (len > 0) {
    neon_four_blocks(stream, key, record);
    const std::size_t n = len < 4 * kBlockBytes ? len : 4 * kBlockBytes;
    xor_into(out, in, stream, n);
    record[0] += 4;
    in += n;
    out += n;
    len -= n;
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

}  // namespace qiz::lc::chacha

#endif  // __aarch64__
