// Jacobian points over the field products of F (the schoolbook products of
// the portable and `_alt` code or the Karatsuba ones of the plain twins):
// the doubling and the addition private to the variable-point
// multiplication, both straight-line for a = -3.
#pragma once

#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

struct Jacobian {
  Felem x, y, z;
};

inline Jacobian load_point(const std::uint64_t words[18]) { return {load(words), load(words + 6), load(words + 12)}; }

inline void store_point(std::uint64_t words[18], const Jacobian& p) {
  store(words, p.x);
  store(words + 6, p.y);
  store(words + 12, p.z);
}

inline Jacobian select_point(std::uint64_t mask, const Jacobian& a, const Jacobian& b) {
  return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// c a - k b mod p for small c and k, as c a + k (p - b) reduced by one
// quotient estimate (the top word plus one) and one masked addition of p.
inline Felem felem_combine(std::uint64_t c, const Felem& a, std::uint64_t k, const Felem& b) {
  Felem p_minus_b;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    p_minus_b.v[i] = sbb(kP[i], b.v[i], borrow);
  }
  Felem sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    const crypto_dword_t s =
        static_cast<crypto_dword_t>(a.v[i]) * c + static_cast<crypto_dword_t>(p_minus_b.v[i]) * k + carry;
    sum.v[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  // The quotient is carry or carry + 1, so sum - (carry + 1) p is in [-p, p).
  return subtract_estimated_multiple(sum, carry, carry + 1);
}

// 2a with X3 = 9 m^2 - 8 b, Y3 = 3 m (12 b - 9 m^2) - 8 Y^4 and
// Z3 = (Y + Z)^2 - Y^2 - Z^2, where m = X^2 - Z^4 and b = X Y^2; Z = 0
// stays Z = 0.
template <typename F>
Jacobian jacobian_double(const Jacobian& a) {
  const Felem z2 = F::sqr(a.z);
  const Felem y2 = F::sqr(a.y);
  const Felem m = F::mul(felem_add(a.x, z2), felem_sub(a.x, z2));
  const Felem t = felem_add(a.y, a.z);
  const Felem m2 = F::sqr(m);
  const Felem beta = F::mul(a.x, y2);
  const Felem t2 = F::sqr(t);
  const Felem d = felem_combine(12, beta, 9, m2);
  const Felem w = felem_sub(t2, z2);
  const Felem y4 = F::sqr(y2);
  Jacobian r;
  r.z = felem_sub(w, y2);
  const Felem e = F::mul(m, d);
  r.x = felem_combine(4, beta, 1, d);
  r.y = felem_combine(3, e, 8, y4);
  return r;
}

// a + b without a doubling case: equal finite inputs give the all-zero
// point (the multiplication never presents them); only b at infinity gives
// a, only a at infinity gives b.
template <typename F>
Jacobian jacobian_add(const Jacobian& a, const Jacobian& b) {
  const Felem z1sq = F::sqr(a.z), z2sq = F::sqr(b.z);
  const Felem x1a = F::mul(z2sq, a.x), x2a = F::mul(z1sq, b.x);
  const Felem y1a = F::mul(z2sq, F::mul(b.z, a.y)), y2a = F::mul(z1sq, F::mul(a.z, b.y));
  const Felem xd = felem_sub(x2a, x1a), yd = felem_sub(y2a, y1a);
  const Felem zz = F::sqr(xd);
  const Felem zzx1 = F::mul(zz, x1a), zzx2 = F::mul(zz, x2a);
  Jacobian sum;
  sum.x = felem_sub(felem_sub(F::sqr(yd), zzx1), zzx2);
  const Felem t1 = F::mul(felem_sub(zzx2, zzx1), y1a);
  sum.z = F::mul(F::mul(xd, a.z), b.z);
  sum.y = felem_sub(F::mul(yd, felem_sub(zzx1, sum.x)), t1);
  const std::uint64_t a_finite = ~is_zero_mask(a.z), b_finite = ~is_zero_mask(b.z);
  return select_point(a_finite & ~b_finite, a, select_point(b_finite & ~a_finite, b, sum));
}

}  // namespace qiz::lc::p384
