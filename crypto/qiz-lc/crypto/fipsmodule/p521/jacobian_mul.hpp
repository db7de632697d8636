// The constant-time variable-point multiplication over the field products
// of F. The scalar is reduced below n; when bit 520 is set it becomes
// n - k and the point is negated, so k < 2^520. Biased by R = sum of
// 2^(5i + 4), i = 0..103, each 5-bit window w stands for the digit w - 16
// with no carries between digits, and bit 520 of the sum starts the walk;
// then 104 rounds of five doublings and one addition of a selected multiple
// 0 to 16 P, negated for negative digits.
#pragma once

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p521/point.hpp"

namespace qiz::lc::p521 {

inline constexpr std::uint64_t kDigitBias[9] = {0x0842108421084210, 0x1084210842108421, 0x2108421084210842,
                                                0x4210842108421084, 0x8421084210842108, 0x0842108421084210,
                                                0x1084210842108421, 0x2108421084210842, 0x0000000000000084};

// Entry index of 1 P to 16 P by a scan of all sixteen; index 0 gives zeros.
inline Jacobian select_multiple(const Jacobian table[16], std::uint64_t index) {
  Jacobian out = {};
  for (std::uint64_t j = 1; j <= 16; ++j) {
    out = select_point(constant_time_eq_w(index, j), table[j - 1], out);
  }
  return out;
}

// Bits position to position + 4 of k (position is public).
inline std::uint64_t window5(const Felem& k, int position) {
  const int word = position / 64, shift = position % 64;
  std::uint64_t bits = k.v[word] >> shift;
  if (shift > 59) {
    bits |= k.v[word + 1] << (64 - shift);
  }
  return bits & 31;
}

// -y where mask is set (0 stays 0), else y.
inline Felem negate_if(std::uint64_t mask, const Felem& y) { return select(mask, felem_neg(y), y); }

template <typename F>
void jacobian_scalar_mul(std::uint64_t res[27], const std::uint64_t scalar[9], const std::uint64_t point[27]) {
  Felem k;
  p521_scalar_reduce(k.v, scalar);
  Jacobian p = {felem_reduce(load(point)), felem_reduce(load(point + 9)), felem_reduce(load(point + 18))};

  const std::uint64_t flip = constant_time_mask_w(k.v[8] >> 8);
  Felem n_minus_k;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 9; ++i) {
    n_minus_k.v[i] = sbb(kOrder[i], k.v[i], borrow);
  }
  k = select(flip, n_minus_k, k);
  p.y = negate_if(flip, p.y);
  std::uint64_t carry = 0;
  for (int i = 0; i < 9; ++i) {
    k.v[i] = adc(k.v[i], kDigitBias[i], carry);
  }

  Jacobian table[16];
  table[0] = p;
  for (int j = 2; j <= 16; ++j) {
    table[j - 1] = j % 2 == 0 ? jacobian_double<F>(table[j / 2 - 1]) : jacobian_add<F>(table[j - 2], table[0]);
  }

  Jacobian acc = select_point(constant_time_mask_w(k.v[8] >> 8), p, Jacobian{});
  for (int i = 103; i >= 0; --i) {
    for (int d = 0; d < 5; ++d) {
      acc = jacobian_double<F>(acc);
    }
    const std::uint64_t w = window5(k, 5 * i);
    const std::uint64_t negative = constant_time_lt_w(w, 16);
    const std::uint64_t magnitude = constant_time_select_w(negative, 16 - w, w - 16);
    Jacobian entry = select_multiple(table, magnitude);
    entry.y = negate_if(negative, entry.y);
    acc = jacobian_add<F>(acc, entry);
  }
  store_point(res, acc);
  OPENSSL_cleanse(&k, sizeof k);
  OPENSSL_cleanse(&n_minus_k, sizeof n_minus_k);
}

}  // namespace qiz::lc::p521
