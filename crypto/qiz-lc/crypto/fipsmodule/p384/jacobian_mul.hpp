// The constant-time variable-point multiplication over the field products
// of F: the scalar is reduced below n (one subtraction, as 2^384 < 2n) and
// biased by B = sum of 2^(5i + 4), i = 0..75, so that each 5-bit window w
// stands for the digit w - 16 with no carries between digits; the top
// digit (0 to 16) starts the walk, then 76 rounds of five doublings and one
// addition of a selected multiple 0 to 16 P, negated for negative digits.
#pragma once

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/point.hpp"

namespace qiz::lc::p384 {

inline constexpr std::uint64_t kDigitBias[6] = {0x0842108421084210, 0x1084210842108421, 0x2108421084210842,
                                                0x4210842108421084, 0x8421084210842108, 0x0842108421084210};

// Entry index of 1 P to 16 P by a scan of all sixteen; index 0 gives zeros.
inline Jacobian select_multiple(const Jacobian table[16], std::uint64_t index) {
  Jacobian out = {};
  for (std::uint64_t j = 1; j <= 16; ++j) {
    out = select_point(constant_time_eq_w(index, j), table[j - 1], out);
  }
  return out;
}

// Bits position to position + 4 of the seven-word value k (position is public).
inline std::uint64_t window5(const std::uint64_t k[7], int position) {
  const int word = position / 64, shift = position % 64;
  std::uint64_t bits = k[word] >> shift;
  if (shift > 59) {
    bits |= k[word + 1] << (64 - shift);
  }
  return bits & 31;
}

template <typename F>
void jacobian_scalar_mul(std::uint64_t res[18], const std::uint64_t scalar[6], const std::uint64_t point[18]) {
  const Jacobian p = load_point(point);
  Felem k = subtract_if_not_below(load(scalar), 0, kOrder);
  std::uint64_t biased[7];
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    biased[i] = adc(k.v[i], kDigitBias[i], carry);
  }
  biased[6] = carry;

  Jacobian table[16];
  table[0] = p;
  for (int j = 2; j <= 16; ++j) {
    table[j - 1] = j % 2 == 0 ? jacobian_double<F>(table[j / 2 - 1]) : jacobian_add<F>(table[j - 2], table[0]);
  }

  Jacobian acc = select_multiple(table, (biased[5] >> 60) | (biased[6] << 4));
  for (int i = 75; i >= 0; --i) {
    for (int d = 0; d < 5; ++d) {
      acc = jacobian_double<F>(acc);
    }
    const std::uint64_t w = window5(biased, 5 * i);
    const std::uint64_t negative = constant_time_lt_w(w, 16);
    const std::uint64_t magnitude = constant_time_select_w(negative, 16 - w, w - 16);
    Jacobian entry = select_multiple(table, magnitude);
    entry.y = select(negative, felem_neg(entry.y), entry.y);
    acc = jacobian_add<F>(acc, entry);
  }
  store_point(res, acc);
  OPENSSL_cleanse(biased, sizeof biased);
  OPENSSL_cleanse(&k, sizeof k);
}

}  // namespace qiz::lc::p384
