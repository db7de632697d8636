// ExpandA: each matrix entry is RejNTTPoly over SHAKE128(rho, column, row),
// four entries at a time on the four-lane sponge.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

void expand_a_x4(Poly* const out[4], const std::uint8_t* const inputs[4]) {
  std::uint64_t state[4 * 25];
  SHAKE128_Init_x4(state);
  SHAKE128_Absorb_once_x4(state, inputs[0], inputs[1], inputs[2], inputs[3], kMatrixInputBytes);
  std::uint8_t buf[4][kUniformFirstBytes];
  SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], state, kUniformFirstBytes / kShake128Rate);
  unsigned count[4];
  for (int k = 0; k < 4; ++k) {
    count[k] = rej_uniform(*out[k], 0, buf[k], sizeof buf[k]);
  }
  while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
    SHAKE128_Squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], state, 1);
    for (int k = 0; k < 4; ++k) {
      if (count[k] < kN) {
        count[k] = rej_uniform(*out[k], count[k], buf[k], kShake128Rate);
      }
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

void expand_a_single(Poly& out, const std::uint8_t input[kMatrixInputBytes]) {
  KECCAK1600_CTX ctx;
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  SHAKE_Absorb(&ctx, input, kMatrixInputBytes);
  std::uint8_t buf[kUniformFirstBytes];
  SHAKE_Squeeze(buf, &ctx, sizeof buf);
  unsigned count = rej_uniform(out, 0, buf, sizeof buf);
  while (count < kN) {
    SHAKE_Squeeze(buf, &ctx, kShake128Rate);
    count = rej_uniform(out, count, buf, kShake128Rate);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

template <typename P>
void expand_a(Poly* matrix, const std::uint8_t rho[32]) {
  constexpr int kEntries = P::kK * P::kL;
  // Four-lane calls while four entries remain, single streams after.
  constexpr int kFourLaneEntries = kEntries - kEntries % 4;
  // Entry (i, j) at i * l + j reads rho, j, i.
  std::uint8_t inputs[4][kMatrixInputBytes];
  const auto set_entry = [&](std::uint8_t* input, int entry) {
    std::memcpy(input, rho, 32);
    input[32] = static_cast<std::uint8_t>(entry % P::kL);
    input[33] = static_cast<std::uint8_t>(entry / P::kL);
  };
  for (int entry = 0; entry < kFourLaneEntries; entry += 4) {
    for (int k = 0; k < 4; ++k) {
      set_entry(inputs[k], entry + k);
    }
    Poly* const out[4] = {&matrix[entry], &matrix[entry + 1], &matrix[entry + 2], &matrix[entry + 3]};
    const std::uint8_t* const in[4] = {inputs[0], inputs[1], inputs[2], inputs[3]};
    expand_a_x4(out, in);
  }
  if constexpr (kFourLaneEntries != kEntries) {
    for (int entry = kFourLaneEntries; entry < kEntries; ++entry) {
      set_entry(inputs[0], entry);
      expand_a_single(matrix[entry], inputs[0]);
    }
  }
  OPENSSL_cleanse(inputs, sizeof inputs);
}

template void expand_a<MlDsa44>(Poly*, const std::uint8_t[32]);
template void expand_a<MlDsa65>(Poly*, const std::uint8_t[32]);
template void expand_a<MlDsa87>(Poly*, const std::uint8_t[32]);

}  // namespace qiz::lc::mldsa
