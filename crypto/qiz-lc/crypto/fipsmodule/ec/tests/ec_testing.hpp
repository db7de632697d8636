// The ten built-in groups as a test table, owning handles, random scalars
// and a plain double-and-add reference for the multiplications.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/ec.h>
#include <qiz-lc/err.h>
#include <qiz-lc/nid.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"

namespace qiz_lc_ec_testing {

struct Curve {
  const char* name;  // as gtest names parameters
  int nid;
  const EC_GROUP* (*get)();
};

inline const std::array<Curve, 10> kCurves = {{
    {"P224", NID_secp224r1, EC_group_p224},
    {"P256", NID_X9_62_prime256v1, EC_group_p256},
    {"P384", NID_secp384r1, EC_group_p384},
    {"P521", NID_secp521r1, EC_group_p521},
    {"secp256k1", NID_secp256k1, EC_group_secp256k1},
    {"brainpoolP224r1", NID_brainpoolP224r1, EC_group_brainpoolP224r1},
    {"brainpoolP256r1", NID_brainpoolP256r1, EC_group_brainpoolP256r1},
    {"brainpoolP320r1", NID_brainpoolP320r1, EC_group_brainpoolP320r1},
    {"brainpoolP384r1", NID_brainpoolP384r1, EC_group_brainpoolP384r1},
    {"brainpoolP512r1", NID_brainpoolP512r1, EC_group_brainpoolP512r1},
}};

// One of each kind: a = -3, a = 0, a general a at an odd word count, and
// the widest field; for behaviour that does not vary further by curve.
inline const std::array<Curve, 4> kRepresentativeCurves = {
    {kCurves[1], kCurves[4], kCurves[7], kCurves[3]}};

// So that gtest prints the curve, not its bytes.
inline void PrintTo(const Curve& curve, std::ostream* os) { *os << curve.name; }

inline std::string curve_name(const testing::TestParamInfo<Curve>& info) {
  return info.param.name;
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// The group itself when it runs on the generic method, else a generic copy
// of it: the generic method's own routines need its slots, which a curve's
// own method may leave empty.
class GenericMethodGroup {
 public:
  explicit GenericMethodGroup(const EC_GROUP* group) : group_(group) {
    if (group->meth != qiz::lc::ec::EC_GFp_mont_method()) {
      copy_ = qiz::lc::ec::ec_group_new_generic_copy(group);
      group_ = copy_;
    }
  }
  ~GenericMethodGroup() { EC_GROUP_free(copy_); }
  GenericMethodGroup(const GenericMethodGroup&) = delete;
  GenericMethodGroup& operator=(const GenericMethodGroup&) = delete;
  const EC_GROUP* get() const { return group_; }

 private:
  const EC_GROUP* group_;
  EC_GROUP* copy_ = nullptr;
};

inline BnPtr bn_from_hex(const std::string& hex) {
  BIGNUM* bn = nullptr;
  if (!BN_hex2bn(&bn, hex.c_str())) {
    return nullptr;
  }
  return BnPtr(bn);
}

inline std::size_t field_bytes(const EC_GROUP* group) { return BN_num_bytes(&group->field.N); }
inline std::size_t order_words(const EC_GROUP* group) {
  return static_cast<std::size_t>(group->order.N.width);
}

// The oldest queued error, and the queue emptied.
inline std::uint32_t take_error() {
  const std::uint32_t packed = ERR_peek_error();
  ERR_clear_error();
  return packed;
}

// A uniform scalar below n.
inline EC_SCALAR random_scalar(const EC_GROUP* group, std::mt19937_64& rng) {
  const std::size_t num = order_words(group);
  const unsigned top_bits = static_cast<unsigned>(EC_GROUP_order_bits(group)) % 64;
  EC_SCALAR s{};
  do {
    for (std::size_t i = 0; i < num; i++) {
      s.words[i] = rng();
    }
    if (top_bits != 0) {
      s.words[num - 1] &= (BN_ULONG{1} << top_bits) - 1;
    }
  } while (!qiz::lc::bn::bn_less_than_words(s.words, group->order.N.d, num));
  return s;
}

inline EC_SCALAR small_scalar(BN_ULONG value) {
  EC_SCALAR s{};
  s.words[0] = value;
  return s;
}

inline EC_SCALAR order_minus(const EC_GROUP* group, BN_ULONG value) {
  EC_SCALAR s{};
  const EC_SCALAR v = small_scalar(value);
  qiz::lc::bn::bn_sub_words(s.words, group->order.N.d, v.words, order_words(group));
  return s;
}

inline EC_SCALAR power_of_two(std::size_t bit) {
  EC_SCALAR s{};
  s.words[bit / 64] = BN_ULONG{1} << (bit % 64);
  return s;
}

// scalar p by double-and-add over the generic formulas, top bit first.
inline EC_JACOBIAN reference_mul(const EC_GROUP* group, const EC_JACOBIAN& p,
                                 const EC_SCALAR& scalar) {
  EC_JACOBIAN r{};
  for (std::size_t i = static_cast<std::size_t>(EC_GROUP_order_bits(group)); i-- > 0;) {
    qiz::lc::ec::ec_GFp_mont_dbl(group, &r, &r);
    if (qiz::lc::bn::bn_is_bit_set_words(scalar.words, order_words(group), i)) {
      qiz::lc::ec::ec_GFp_mont_add(group, &r, &r, &p);
    }
  }
  return r;
}

inline bool same_point(const EC_GROUP* group, const EC_JACOBIAN& a, const EC_JACOBIAN& b) {
  return qiz::lc::ec::ec_GFp_simple_points_equal(group, &a, &b) == 1;
}

inline bool is_infinity(const EC_GROUP* group, const EC_JACOBIAN& p) {
  return qiz::lc::ec::ec_GFp_simple_is_at_infinity(group, &p) == 1;
}

// A point of the group `from` in the field form of the group `to` (the
// same curve, perhaps another method), through its affine bytes; infinity
// stays all zero.
inline EC_JACOBIAN convert_point(const EC_GROUP* to, const EC_GROUP* from, const EC_JACOBIAN& p) {
  EC_JACOBIAN out{};
  EC_FELEM x, y;
  if (is_infinity(from, p) || !from->meth->point_get_affine_coordinates(from, &p, &x, &y)) {
    return out;
  }
  std::uint8_t bytes[EC_MAX_BYTES];
  std::size_t len;
  qiz::lc::ec::ec_felem_to_bytes(from, bytes, &len, &x);
  EXPECT_TRUE(qiz::lc::ec::ec_felem_from_bytes(to, &out.X, bytes, len));
  qiz::lc::ec::ec_felem_to_bytes(from, bytes, &len, &y);
  EXPECT_TRUE(qiz::lc::ec::ec_felem_from_bytes(to, &out.Y, bytes, len));
  out.Z = *qiz::lc::ec::ec_felem_one(to);
  return out;
}

}  // namespace qiz_lc_ec_testing
