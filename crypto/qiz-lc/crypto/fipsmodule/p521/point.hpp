// Jacobian points over the field products of F: the doubling and the
// addition private to the variable-point multiplication, both
// straight-line for a = -3.
#pragma once

#include "crypto/qiz-lc/crypto/fipsmodule/p521/field.hpp"

namespace qiz::lc::p521 {

struct Jacobian {
  Felem x, y, z;
};

inline Jacobian load_point(const std::uint64_t words[27]) { return {load(words), load(words + 9), load(words + 18)}; }

inline void store_point(std::uint64_t words[27], const Jacobian& p) {
  store(words, p.x);
  store(words + 9, p.y);
  store(words + 18, p.z);
}

inline Jacobian select_point(std::uint64_t mask, const Jacobian& a, const Jacobian& b) {
  return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// 2a with t = (X - Z^2)(X + Z^2) (a third of the usual slope numerator),
// b = X Y^2 and w = 12 b - 9 t^2: X3 = 4 b - w, Y3 = 3 t w - 8 Y^4 and
// Z3 = (Y + Z)^2 - Y^2 - Z^2. Z = 0 stays Z = 0.
template <typename F>
Jacobian jacobian_double(const Jacobian& a) {
  const Felem delta = F::sqr(a.z);
  const Felem gamma = F::sqr(a.y);
  const Felem t = F::mul(felem_sub(a.x, delta), felem_add(a.x, delta));
  const Felem beta = F::mul(a.x, gamma);
  const Felem s = F::sqr(felem_add(a.y, a.z));
  const Felem w = felem_combine(12, beta, 9, F::sqr(t));
  Jacobian r;
  r.z = felem_sub(felem_sub(s, delta), gamma);
  const Felem gamma2 = F::sqr(gamma);
  r.x = felem_combine(4, beta, 1, w);
  r.y = felem_combine(3, F::mul(w, t), 8, gamma2);
  return r;
}

// a + b without a doubling case: equal finite inputs give the all-zero
// point (the multiplication never presents them); only b at infinity gives
// a, only a at infinity gives b.
template <typename F>
Jacobian jacobian_add(const Jacobian& a, const Jacobian& b) {
  const Felem z1sq = F::sqr(a.z), z2sq = F::sqr(b.z);
  const Felem u1 = F::mul(a.x, z2sq), u2 = F::mul(b.x, z1sq);
  const Felem s1 = F::mul(F::mul(a.y, b.z), z2sq), s2 = F::mul(F::mul(b.y, a.z), z1sq);
  const Felem h = felem_sub(u2, u1), r = felem_sub(s2, s1);
  const Felem h2 = F::sqr(h), r2 = F::sqr(r);
  const Felem big_a = F::mul(h2, u1), big_b = F::mul(h2, u2);
  Jacobian sum;
  sum.x = felem_sub(felem_sub(r2, big_a), big_b);
  const Felem c = felem_sub(big_b, big_a);
  sum.z = F::mul(F::mul(h, a.z), b.z);
  sum.y = felem_sub(F::mul(r, felem_sub(big_a, sum.x)), F::mul(c, s1));
  const std::uint64_t a_finite = ~is_zero_mask(a.z), b_finite = ~is_zero_mask(b.z);
  return select_point(a_finite & ~b_finite, a, select_point(b_finite & ~a_finite, b, sum));
}

}  // namespace qiz::lc::p521
