// The generic method's P-521 group as the reference for the P-521 routines
// and the method, and conversions between its Montgomery-form points and
// the plain nine-word layouts of the routines and the built-in group.
#pragma once

#include <array>
#include <cstring>
#include <random>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_nistp.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"

namespace qiz_lc_p521_testing {

using namespace qiz_lc_ec_testing;
namespace p521 = qiz::lc::p521;
namespace ec = qiz::lc::ec;
namespace bn = qiz::lc::bn;
using Words = std::array<std::uint64_t, 9>;
// X, Y, Z in a row, the layout of the point routines.
using Point = std::array<std::uint64_t, 27>;

// The built-in P-521 group runs the P-521 method on plain residues; this
// copy runs the generic one in Montgomery form.
inline const EC_GROUP* generic_p521() {
  static const GenericMethodGroup group(EC_group_p521());
  return group.get();
}

inline EC_FELEM to_plain(const EC_FELEM& mont) {
  EC_FELEM out{};
  bn::bn_from_montgomery_small(out.words, 9, mont.words, 9, &generic_p521()->field);
  return out;
}

inline EC_FELEM to_mont(const EC_FELEM& plain) {
  EC_FELEM out{};
  bn::bn_to_montgomery_small(out.words, plain.words, 9, &generic_p521()->field);
  return out;
}

inline EC_JACOBIAN to_plain(const EC_JACOBIAN& p) { return {to_plain(p.X), to_plain(p.Y), to_plain(p.Z)}; }
inline EC_JACOBIAN to_mont(const EC_JACOBIAN& p) { return {to_mont(p.X), to_mont(p.Y), to_mont(p.Z)}; }

// A Montgomery-form point as the routines' plain words, and back.
inline Point to_point(const EC_JACOBIAN& mont) {
  const EC_JACOBIAN p = to_plain(mont);
  Point out;
  std::memcpy(out.data(), p.X.words, 72);
  std::memcpy(out.data() + 9, p.Y.words, 72);
  std::memcpy(out.data() + 18, p.Z.words, 72);
  return out;
}

inline EC_JACOBIAN from_point(const Point& p) {
  EC_JACOBIAN plain{};
  std::memcpy(plain.X.words, p.data(), 72);
  std::memcpy(plain.Y.words, p.data() + 9, 72);
  std::memcpy(plain.Z.words, p.data() + 18, 72);
  return to_mont(plain);
}

inline bool z_is_zero(const Point& p) {
  std::uint64_t z = 0;
  for (int i = 18; i < 27; ++i) {
    z |= p[i];
  }
  return z == 0;
}

inline bool same_affine(const EC_JACOBIAN& a, const EC_JACOBIAN& b) { return same_point(generic_p521(), a, b); }
inline bool same_affine(const Point& a, const EC_JACOBIAN& b) { return same_affine(from_point(a), b); }

// The same point with X, Y, Z scaled by z^2, z^3 and z for a random z.
inline EC_JACOBIAN rescaled(const EC_JACOBIAN& in, std::mt19937_64& rng) {
  const EC_GROUP* group = generic_p521();
  EC_JACOBIAN p = in;
  EC_FELEM z{}, z2, z3;
  for (int i = 0; i < 8; ++i) {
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
  const EC_GROUP* group = generic_p521();
  EC_JACOBIAN p;
  const EC_SCALAR k = random_scalar(group, rng);
  ec::ec_GFp_mont_mul_base(group, &p, &k);
  return rescaled(p, rng);
}

inline EC_JACOBIAN negated(const EC_JACOBIAN& p) {
  EC_JACOBIAN out = p;
  ec::ec_jacobian_neg(generic_p521(), &out);
  return out;
}

inline EC_SCALAR scalar_of(const Words& w) {
  EC_SCALAR s{};
  std::memcpy(s.words, w.data(), 72);
  return s;
}

inline Words order_plus(std::uint64_t v) {
  Words out;
  std::uint64_t carry = v;
  for (int i = 0; i < 9; ++i) {
    out[i] = p521::kOrder[i] + carry;
    carry = out[i] < carry ? 1 : 0;
  }
  return out;
}

inline Words order_minus_words(std::uint64_t v) {
  Words out;
  std::uint64_t borrow = v;
  for (int i = 0; i < 9; ++i) {
    out[i] = p521::kOrder[i] - borrow;
    borrow = p521::kOrder[i] < borrow ? 1 : 0;
  }
  return out;
}

inline constexpr Words kAllOnes = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

// Any nine words mod n, by the big-number reduction.
inline EC_SCALAR reduced(const Words& w) {
  std::uint8_t bytes[72];
  bn::bn_words_to_big_endian(bytes, sizeof bytes, w.data(), 9);
  BnPtr value(BN_bin2bn(bytes, sizeof bytes, nullptr));
  CtxPtr ctx(BN_CTX_new());
  EC_SCALAR s{};
  if (value == nullptr || ctx == nullptr || !BN_nnmod(value.get(), value.get(), &generic_p521()->order.N, ctx.get()) ||
      !BN_bn2bin_padded(bytes, 66, value.get())) {
    ADD_FAILURE() << "reduction mod n";
    return s;
  }
  bn::bn_big_endian_to_words(s.words, 9, bytes, 66);
  return s;
}

}  // namespace qiz_lc_p521_testing
