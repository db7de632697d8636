// Affine Edwards25519 points for the tests, built from the curve's definition
// and the library's mixed addition (complete, so it also doubles).
#pragma once

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/edwards.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519_testing {

using curve25519::ed25519_affine_point;
using curve25519::ed25519_ext_point;
using curve25519::ed25519_precomp_point;
using curve25519::fe25519;
using curve25519::PortableField;

// Compares residues, not words: both sides are reduced first, so loose values that differ by a
// multiple of p, such as 0 and p, count as equal.
inline bool same(const fe25519& a, const fe25519& b) {
  const fe25519 x = curve25519::fe25519_canonical(a), y = curve25519::fe25519_canonical(b);
  return x.v[0] == y.v[0] && x.v[1] == y.v[1] && x.v[2] == y.v[2] && x.v[3] == y.v[3];
}

inline fe25519 small(std::uint64_t n) { return {{n, 0, 0, 0}}; }

// d = -121665 / 121666.
inline fe25519 curve_d() {
  // 0 - 121665 supplies the negative numerator, since small() takes only unsigned values.
  return curve25519::fe25519_canonical(
      PortableField::mul(curve25519::fe25519_sub(small(0), small(121665)), curve25519::fe25519_inv(small(121666))));
}

// B of RFC 8032 section 5.1: x as published, y = 4/5.
inline ed25519_affine_point base_point() {
  return {{{0xc9562d608f25d51a, 0x692cc7609525a7b2, 0xc0a4e231fdd6dc5c, 0x216936d3cd6e53fe}},
          PortableField::mul_canonical(small(4), curve25519::fe25519_inv(small(5)))};
}

inline ed25519_affine_point neutral() { return {small(0), small(1)}; }

// Builds the entry (y - x, y + x, 2dxy), each coordinate fully reduced. The neutral point (0, 1)
// becomes (1, 1, 0).
inline ed25519_precomp_point precomp(const ed25519_affine_point& p) {
  const fe25519 xy = PortableField::mul(p.x, p.y);
  // The second operand of fe25519_sub and fe25519_add must lie below 2^255 + 2^134. xy meets that
  // as a product; p.x has to meet it as passed in.
  return {curve25519::fe25519_canonical(curve25519::fe25519_sub(p.y, p.x)),
          curve25519::fe25519_canonical(curve25519::fe25519_add(p.y, p.x)),
          curve25519::fe25519_canonical(PortableField::mul(curve25519::fe25519_add(xy, xy), curve_d()))};
}

// With Z = 1 the fourth coordinate XY / Z is just the product x * y.
inline ed25519_ext_point extended(const ed25519_affine_point& p) {
  return {p.x, p.y, small(1), PortableField::mul(p.x, p.y)};
}

// One inversion of Z serves both coordinates. Z must not be 0 modulo p, as 0 has no inverse.
inline ed25519_affine_point affine(const ed25519_ext_point& p) {
  const fe25519 z_inverse = curve25519::fe25519_inv(p.Z);
  return {PortableField::mul_canonical(p.X, z_inverse), PortableField::mul_canonical(p.Y, z_inverse)};
}

// Only b goes into precomputed form. The sum is brought back to Z = 1, so results can be fed in
// again as either operand.
inline ed25519_affine_point add(const ed25519_affine_point& a, const ed25519_affine_point& b) {
  return affine(curve25519::ed25519_ext_add_precomp<PortableField>(extended(a), precomp(b)));
}

inline bool same_point(const ed25519_affine_point& a, const ed25519_affine_point& b) {
  return same(a.x, b.x) && same(a.y, b.y);
}

}  // namespace qiz::lc::curve25519_testing
