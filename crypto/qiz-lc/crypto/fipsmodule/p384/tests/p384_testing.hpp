// The generic method's P-384 group as the reference for the P-384 routines,
// the shared point code and the method, and conversions between the
// library's points and the routines' six-word layouts.
#pragma once

#include <array>
#include <cstring>
#include <random>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_nistp.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"

namespace qiz_lc_p384_testing {

using namespace qiz_lc_ec_testing;
namespace p384 = qiz::lc::p384;
namespace ec = qiz::lc::ec;
using Words = std::array<std::uint64_t, 6>;
// X, Y, Z in a row, the layout of the point routines.
using Point = std::array<std::uint64_t, 18>;

// The built-in P-384 group runs the P-384 method; this copy runs the generic one.
inline const EC_GROUP* generic_p384() {
  static const GenericMethodGroup group(EC_group_p384());
  return group.get();
}

inline Point to_point(const EC_JACOBIAN& p) {
  Point out;
  std::memcpy(out.data(), p.X.words, 48);
  std::memcpy(out.data() + 6, p.Y.words, 48);
  std::memcpy(out.data() + 12, p.Z.words, 48);
  return out;
}

inline EC_JACOBIAN from_point(const Point& p) {
  EC_JACOBIAN out{};
  std::memcpy(out.X.words, p.data(), 48);
  std::memcpy(out.Y.words, p.data() + 6, 48);
  std::memcpy(out.Z.words, p.data() + 12, 48);
  return out;
}

inline bool z_is_zero(const Point& p) {
  std::uint64_t z = 0;
  for (int i = 12; i < 18; ++i) {
    z |= p[i];
  }
  return z == 0;
}

inline bool same_affine(const EC_JACOBIAN& a, const EC_JACOBIAN& b) { return same_point(generic_p384(), a, b); }
inline bool same_affine(const Point& a, const EC_JACOBIAN& b) { return same_affine(from_point(a), b); }

// The same point with X, Y, Z scaled by z^2, z^3 and z for a random z.
inline EC_JACOBIAN rescaled(const EC_JACOBIAN& in, std::mt19937_64& rng) {
  const EC_GROUP* group = generic_p384();
  EC_JACOBIAN p = in;
  EC_FELEM z{}, z2, z3;
  for (int i = 0; i < 5; ++i) {
    z.words[i] = rng();
  }
  ec::ec_GFp_mont_felem_sqr(group, &z2, &z);
  ec::ec_GFp_mont_felem_mul(group, &z3, &z2, &z);
  ec::ec_GFp_mont_felem_mul(group, &p.X, &p.X, &z2);
  ec::ec_GFp_mont_felem_mul(group, &p.Y, &p.Y, &z3);
  ec::ec_GFp_mont_felem_mul(group, &p.Z, &p.Z, &z);
  return p;
}

// k G for a random k on the generic method, with a Z that is not one.
inline EC_JACOBIAN random_point(std::mt19937_64& rng) {
  const EC_GROUP* group = generic_p384();
  EC_JACOBIAN p;
  const EC_SCALAR k = random_scalar(group, rng);
  ec::ec_GFp_mont_mul_base(group, &p, &k);
  return rescaled(p, rng);
}

inline EC_JACOBIAN negated(const EC_JACOBIAN& p) {
  EC_JACOBIAN out = p;
  ec::ec_jacobian_neg(generic_p384(), &out);
  return out;
}

inline EC_SCALAR scalar_of(const Words& w) {
  EC_SCALAR s{};
  std::memcpy(s.words, w.data(), 48);
  return s;
}

// n + v and n - v.
inline Words order_plus(std::uint64_t v) {
  Words out;
  std::uint64_t carry = v;
  for (int i = 0; i < 6; ++i) {
    out[i] = p384::kOrder[i] + carry;
    carry = out[i] < carry ? 1 : 0;
  }
  return out;
}

inline Words order_minus_words(std::uint64_t v) {
  Words out;
  std::uint64_t borrow = v;
  for (int i = 0; i < 6; ++i) {
    out[i] = p384::kOrder[i] - borrow;
    borrow = p384::kOrder[i] < borrow ? 1 : 0;
  }
  return out;
}

inline constexpr Words kAllOnes = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

// scalar mod n (the scalar is below 2n).
inline EC_SCALAR reduced(const Words& w) {
  EC_SCALAR s = scalar_of(w), n_sub{};
  if (!qiz::lc::bn::bn_less_than_words(s.words, p384::kOrder, 6)) {
    qiz::lc::bn::bn_sub_words(n_sub.words, s.words, p384::kOrder, 6);
    return n_sub;
  }
  return s;
}

}  // namespace qiz_lc_p384_testing
