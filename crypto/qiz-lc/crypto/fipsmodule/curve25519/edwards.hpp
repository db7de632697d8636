// The fixed-base machinery shared by the X25519 public-value computation and
// the Edwards25519 base-point multiplication: point forms, a table of
// multiples of the base point B with one block per 4-bit window (so no
// doublings), the signed recoding of the scalar, the constant-time selection
// of an entry and the mixed addition.
//
// Curve: -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19), d = -121665/121666.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace qiz::lc::curve25519 {

// (X : Y : Z : T) with x = X/Z, y = Y/Z and x y = T/Z; loose values.
struct ed25519_ext_point {
  fe25519 X, Y, Z, T;
};

// An affine point as y - x, y + x and 2 d x y, fully reduced.
struct ed25519_precomp_point {
  fe25519 y_minus_x, y_plus_x, xy2d;
};

// Table layout (words): two start entries of x, y, x y, then 63 window
// blocks of 8 precomputed entries; entry j of block w is
// j * 16^(w + w0) * B for the table's first window position w0.
inline constexpr std::size_t kFeWords = 4;
inline constexpr std::size_t kEntryWords = 3 * kFeWords;
inline constexpr std::size_t kStartEntries = 2;
inline constexpr std::size_t kWindows = 63;
inline constexpr std::size_t kEntriesPerWindow = 8;
inline constexpr std::size_t kBlockWords = kEntriesPerWindow * kEntryWords;
inline constexpr std::size_t kTableWords = kStartEntries * kEntryWords + kWindows * kBlockWords;
static_assert(kTableWords * 8 == 48576);

// The words of start entry i, or of entry j (1 to 8) of window block w.
inline const std::uint64_t* table_start_entry(const std::uint64_t* table, std::size_t i) {
  return table + i * kEntryWords;
}
inline const std::uint64_t* table_block(const std::uint64_t* table, std::size_t w) {
  return table + kStartEntries * kEntryWords + w * kBlockWords;
}

inline fe25519 load_fe(const std::uint64_t* words) { return {{words[0], words[1], words[2], words[3]}}; }

// Start entry 1 when mask is all ones, else entry 0, read in full either way;
// returned as an extended point (x, y, 1, x y).
inline ed25519_ext_point select_start(const std::uint64_t* table, std::uint64_t mask) {
  const std::uint64_t* e0 = table_start_entry(table, 0);
  const std::uint64_t* e1 = table_start_entry(table, 1);
  ed25519_ext_point out;
  out.X = fe25519_select(mask, load_fe(e1), load_fe(e0));
  out.Y = fe25519_select(mask, load_fe(e1 + kFeWords), load_fe(e0 + kFeWords));
  out.Z = {{1, 0, 0, 0}};
  out.T = fe25519_select(mask, load_fe(e1 + 2 * kFeWords), load_fe(e0 + 2 * kFeWords));
  return out;
}

// Entry m (0 to 8) of a window block, negated when `negative` is all ones and
// m is not 0; m = 0 gives the neutral point (1, 1, 0). Every entry is read.
inline ed25519_precomp_point ed25519_select_precomp(const std::uint64_t* block, std::uint64_t m,
                                                    std::uint64_t negative) {
  std::uint64_t words[kEntryWords] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint64_t j = 1; j <= kEntriesPerWindow; ++j) {
    const std::uint64_t take = value_barrier_w(constant_time_eq_w(j, m));
    const std::uint64_t* entry = block + (j - 1) * kEntryWords;
    for (std::size_t k = 0; k < kEntryWords; ++k) {
      words[k] ^= (words[k] ^ entry[k]) & take;
    }
  }
  const fe25519 a = load_fe(words), b = load_fe(words + kFeWords), t = load_fe(words + 2 * kFeWords);
  // (-x, y) is (y + x, y - x, -2 d x y); the neutral entry keeps its 0.
  const std::uint64_t flip = negative & ~constant_time_is_zero_w(m);
  fe25519 minus_t;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < kFeWords; ++i) {
    minus_t.v[i] = sbb(kFieldPrime.v[i], t.v[i], borrow);
  }
  return {fe25519_select(flip, b, a), fe25519_select(flip, a, b), fe25519_select(flip, minus_t, t)};
}

template <typename F>
[[gnu::always_inline]] inline ed25519_ext_point ed25519_ext_add_precomp(const ed25519_ext_point& p,
                                                                        const ed25519_precomp_point& e) {
  const fe25519 t1 = F::mul(fe25519_sub(p.Y, p.X), e.y_minus_x);
  const fe25519 t2 = F::mul(fe25519_add(p.Y, p.X), e.y_plus_x);
  const fe25519 t3 = F::mul(p.T, e.xy2d);
  const fe25519 t4 = fe25519_add(p.Z, p.Z);
  const fe25519 E = fe25519_sub(t2, t1), Fv = fe25519_sub(t4, t3), G = fe25519_add(t4, t3), H = fe25519_add(t2, t1);
  return {F::mul(E, Fv), F::mul(G, H), F::mul(Fv, G), F::mul(E, H)};
}

// A window's digit, -7 to 8: magnitude, sign as a mask, carry into the next window.
struct WindowDigit {
  std::uint64_t magnitude;
  std::uint64_t negative;
  std::uint64_t carry;
};

// The digit of a window's 4 bits plus the carry from the window below: s up
// to 8 stays, s >= 9 becomes s - 16 with a carry (s = 16: digit 0, carry 1).
inline WindowDigit signed_window_digit(std::uint64_t bits, std::uint64_t carry_in) {
  const std::uint64_t s = bits + carry_in;
  const std::uint64_t carry = (s + 7) >> 4;
  const std::uint64_t negative = constant_time_mask_w(carry);
  return {constant_time_select_w(negative, 16 - s, s), negative, carry};
}

// start + K * 2^b0 * B, K being the 252 scalar bits from b0 = 4 * w0 on; the
// caller clears bit b0 + 251, so the walk ends without a carry.
template <typename F>
ed25519_ext_point ed25519_fixed_window_sum(const std::uint64_t scalar[4], const std::uint64_t* table,
                                           unsigned first_bit, const ed25519_ext_point& start) {
  ed25519_ext_point acc = start;
  std::uint64_t carry = 0;
  for (std::size_t w = 0; w < kWindows; ++w) {
    const std::size_t bit = first_bit + 4 * w;
    const WindowDigit digit = signed_window_digit((scalar[bit / 64] >> (bit % 64)) & 15, carry);
    carry = digit.carry;
    acc =
        ed25519_ext_add_precomp<F>(acc, ed25519_select_precomp(table_block(table, w), digit.magnitude, digit.negative));
  }
  return acc;
}

}  // namespace qiz::lc::curve25519
