// k P + s B over the field operations F, for verification: both scalars in
// signed 4-bit digits, a table of 1 P to 8 P on the stack and the multiples
// 1 B to 8 B from the first window block of the fixed-base table; every
// iteration costs four doublings and two additions whatever the digits. The
// multiples of P are kept as (Y - X, Y + X, 2 Z, 2 d T), so adding one costs
// eight products, and the addition of a multiple of B, which a doubling
// follows, skips T. The doublings and the addition of a multiple of P stay
// out of line: with every product inlined the walk outgrows the instruction
// caches, which costs more than the calls.
// Point formulas: Hisil, Wong, Carter and Dawson (2008), extended
// coordinates for a = -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/edwards.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519 {

inline constexpr fe25519 kCurve2D = {{0xebd69b9426b2f159, 0x00e0149a8283b156, 0x198e80f2eef3d130, 0x2406d9dc56dffce7}};
// Recoding offsets: C1 has the hexadecimal digit 8 in its 63 low places;
// C2 = C1 - 8 L modulo 2^256, for scalars from 2^255 + 2^192 on.
inline constexpr fe25519 kRecodeSmall = {
    {0x8888888888888888, 0x8888888888888888, 0x8888888888888888, 0x0888888888888888}};
inline constexpr fe25519 kRecodeLarge = {
    {0xc7f56fb5a0d9e920, 0xe190b99370cba1d5, 0x8888888888888887, 0x8888888888888888}};
inline constexpr std::size_t kDigits = 64;

// The factors of a doubling (T1 not read): 2 P = (e f, s a, f s, e a).
struct DoublingFactors {
  fe25519 e, f, s, a;
};

template <typename F>
[[gnu::always_inline]] inline DoublingFactors doubling_factors(const ed25519_ext_point& p) {
  const fe25519 xx = F::sqr(p.X), yy = F::sqr(p.Y), zz = F::sqr(p.Z), sum_squared = F::sqr(fe25519_add(p.X, p.Y));
  const fe25519 s = fe25519_sub(xx, yy), a = fe25519_add(xx, yy);
  // f = 2 Z^2 + s, summed so that the second operand of each step is a product.
  const fe25519 f = fe25519_sub(fe25519_add(fe25519_add(zz, zz), xx), yy);
  return {fe25519_sub(a, sum_squared), f, s, a};
}

// 2 P without T, for a doubling followed by another.
template <typename F>
[[gnu::noinline]] ed25519_ext_point ed25519_proj_double(const ed25519_ext_point& p) {
  const DoublingFactors d = doubling_factors<F>(p);
  return {F::mul(d.e, d.f), F::mul(d.s, d.a), F::mul(d.f, d.s), fe25519{{0, 0, 0, 0}}};
}

template <typename F>
[[gnu::noinline]] ed25519_ext_point ed25519_ext_double(const ed25519_ext_point& p) {
  const DoublingFactors d = doubling_factors<F>(p);
  return {F::mul(d.e, d.f), F::mul(d.s, d.a), F::mul(d.f, d.s), F::mul(d.e, d.a)};
}

// A point ready to be added: (Y - X, Y + X, 2 Z, 2 d T), loose values.
struct ed25519_cached_point {
  fe25519 y_minus_x, y_plus_x, z2, t2d;
};

template <typename F>
[[gnu::always_inline]] inline ed25519_cached_point ed25519_to_cached(const ed25519_ext_point& p) {
  return {fe25519_sub(p.Y, p.X), fe25519_add(p.Y, p.X), fe25519_add(p.Z, p.Z), F::mul(p.T, kCurve2D)};
}

template <typename F>
[[gnu::noinline]] ed25519_ext_point ed25519_ext_add(const ed25519_ext_point& p, const ed25519_cached_point& q) {
  const fe25519 a = F::mul(fe25519_sub(p.Y, p.X), q.y_minus_x);
  const fe25519 b = F::mul(fe25519_add(p.Y, p.X), q.y_plus_x);
  const fe25519 c = F::mul(p.T, q.t2d);
  const fe25519 d = F::mul(p.Z, q.z2);
  const fe25519 e = fe25519_sub(b, a), f = fe25519_sub(d, c), g = fe25519_add(d, c), h = fe25519_add(b, a);
  return {F::mul(e, f), F::mul(g, h), F::mul(f, g), F::mul(e, h)};
}

template <typename F>
[[gnu::always_inline]] inline ed25519_ext_point ed25519_ext_add(const ed25519_ext_point& p,
                                                                const ed25519_ext_point& q) {
  return ed25519_ext_add<F>(p, ed25519_to_cached<F>(q));
}

// n + C1, or n + C2 when n's top word is above 2^63: 64 hexadecimal digits,
// the low 63 read as digit - 8 and the top one as it is.
inline fe25519 ed25519_recode(const std::uint64_t n[4]) {
  const std::uint64_t large = ~constant_time_lt_w(n[3], (std::uint64_t{1} << 63) + 1);
  fe25519 out;
  add4(out, fe25519{{n[0], n[1], n[2], n[3]}}, fe25519_select(large, kRecodeLarge, kRecodeSmall));
  return out;
}

struct SignedDigit {
  std::uint64_t magnitude;
  std::uint64_t negative;  // all ones when the digit is below 0
};

inline SignedDigit recoded_digit(const fe25519& recoded, std::size_t i) {
  const std::uint64_t e = (recoded.v[i / 16] >> (4 * (i % 16))) & 15;
  if (i == kDigits - 1) {
    return {e, 0};
  }
  const std::uint64_t negative = constant_time_lt_w(e, 8);
  return {constant_time_select_w(negative, 8 - e, e - 8), negative};
}

// Entry m (0 to 8) of the table of 1 P to 8 P, the neutral point for 0,
// negated under the mask (Y - X and Y + X swapped, 2 d T negated); every
// entry is read.
inline ed25519_cached_point select_cached(const ed25519_cached_point table[8], const SignedDigit& digit) {
  const fe25519 zero = {{0, 0, 0, 0}}, one = {{1, 0, 0, 0}};
  ed25519_cached_point out = {one, one, {{2, 0, 0, 0}}, zero};
  for (std::uint64_t j = 1; j <= 8; ++j) {
    const std::uint64_t take = constant_time_eq_w(j, digit.magnitude);
    const ed25519_cached_point& entry = table[j - 1];
    out = {fe25519_select(take, entry.y_minus_x, out.y_minus_x), fe25519_select(take, entry.y_plus_x, out.y_plus_x),
           fe25519_select(take, entry.z2, out.z2), fe25519_select(take, entry.t2d, out.t2d)};
  }
  return {fe25519_select(digit.negative, out.y_plus_x, out.y_minus_x),
          fe25519_select(digit.negative, out.y_minus_x, out.y_plus_x), out.z2,
          fe25519_select(digit.negative, fe25519_sub(zero, out.t2d), out.t2d)};
}

// A coordinate from 2^256 - 38 on less 2p, so every one is below 2p.
inline fe25519 below_2p(const fe25519& a) {
  fe25519 reduced;
  const std::uint64_t carry = add4(reduced, a, fe25519{{38, 0, 0, 0}});
  return fe25519_select(constant_time_mask_w(carry), reduced, a);
}

template <typename F>
void ed25519_double_scalar_mult_with(ed25519_affine_point* out, const std::uint64_t k[4],
                                     const ed25519_affine_point& point, const std::uint64_t s[4]) {
  const fe25519 k_recoded = ed25519_recode(k), s_recoded = ed25519_recode(s);
  const std::uint64_t* base_block = table_block(ed25519_base_table, 0);  // 1 B to 8 B

  const fe25519 x = below_2p(point.x), y = below_2p(point.y);
  ed25519_ext_point multiples[8];
  multiples[0] = {x, y, fe25519{{1, 0, 0, 0}}, F::mul(x, y)};
  multiples[1] = ed25519_ext_double<F>(multiples[0]);
  multiples[2] = ed25519_ext_add<F>(multiples[0], multiples[1]);
  multiples[3] = ed25519_ext_double<F>(multiples[1]);
  multiples[4] = ed25519_ext_add<F>(multiples[0], multiples[3]);
  multiples[5] = ed25519_ext_double<F>(multiples[2]);
  multiples[6] = ed25519_ext_add<F>(multiples[0], multiples[5]);
  multiples[7] = ed25519_ext_double<F>(multiples[3]);
  ed25519_cached_point table[8];
  for (std::size_t j = 0; j < 8; ++j) {
    table[j] = ed25519_to_cached<F>(multiples[j]);
  }

  const auto base_entry = [&](std::size_t i) {
    const SignedDigit digit = recoded_digit(s_recoded, i);
    return ed25519_select_precomp(base_block, digit.magnitude, digit.negative);
  };
  const fe25519 zero = {{0, 0, 0, 0}}, one = {{1, 0, 0, 0}};
  ed25519_ext_point acc = ed25519_ext_add<F>(ed25519_ext_point{zero, one, one, zero},
                                             select_cached(table, recoded_digit(k_recoded, kDigits - 1)));
  acc = ed25519_ext_add_precomp<F>(acc, base_entry(kDigits - 1));
  for (std::size_t i = kDigits - 1; i-- > 0;) {
    acc = ed25519_proj_double<F>(acc);
    acc = ed25519_proj_double<F>(acc);
    acc = ed25519_proj_double<F>(acc);
    acc = ed25519_ext_double<F>(acc);
    acc = ed25519_ext_add<F>(acc, select_cached(table, recoded_digit(k_recoded, i)));
    // T of this sum is never read: the doubling that follows does without.
    acc = ed25519_ext_add_precomp<F>(acc, base_entry(i));
  }

  const fe25519 z_inverse = fe25519_inv(fe25519_canonical(acc.Z));
  out->x = F::mul_canonical(acc.X, z_inverse);
  out->y = F::mul_canonical(acc.Y, z_inverse);
}

}  // namespace qiz::lc::curve25519
