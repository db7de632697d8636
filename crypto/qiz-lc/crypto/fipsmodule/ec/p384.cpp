// The P-384 method: the group operations on the six-word P-384 routines and
// the shared point code. Field elements are the generic Montgomery
// method's (R = 2^384), so the field, batch, comb and scalar slots stay
// generic; coordinates are copied into six-word arrays and back.
#include <cstring>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_nistp.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"

namespace qiz::lc::ec {

namespace {

using p384::P384_LIMBS;
using P384Felem = std::uint64_t[P384_LIMBS];
constexpr std::size_t kFelemBytes = 48;

void felem_in(std::uint64_t out[P384_LIMBS], const EC_FELEM* in) {
  p384::p384_felem_from_le_bytes(out, reinterpret_cast<const std::uint8_t*>(in->words));
}

void felem_out(EC_FELEM* out, const std::uint64_t in[P384_LIMBS]) {
  p384::p384_felem_from_le_bytes(out->words, reinterpret_cast<const std::uint8_t*>(in));
}

void p384_point_dbl(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1) {
  std::uint64_t point[3 * P384_LIMBS];
  ec_nistp_coordinates_to_point(point, x1, y1, z1, P384_LIMBS);
  p384::p384_jacobian_double_any(point, point);
  ec_nistp_point_to_coordinates(x3, y3, z3, point, P384_LIMBS);
}

void p384_point_add(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
                    const std::uint64_t* y2, const std::uint64_t* z2) {
  ec_nistp_point_add(p384_get_nistp_meth(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

ec_nistp_meth p384_nistp_meth;
CRYPTO_once_t p384_nistp_meth_once = CRYPTO_ONCE_INIT;

void p384_nistp_meth_init() {
  p384_nistp_meth.felem_num_limbs = P384_LIMBS;
  p384_nistp_meth.felem_num_bits = 384;
  p384_nistp_meth.felem_add = p384::p384_felem_add;
  p384_nistp_meth.felem_sub = p384::p384_felem_sub;
  p384_nistp_meth.felem_mul = p384::p384_felem_mont_mul_any;
  p384_nistp_meth.felem_sqr = p384::p384_felem_mont_sqr_any;
  p384_nistp_meth.felem_neg = p384::p384_felem_neg;
  p384_nistp_meth.felem_nz = p384::p384_felem_nonzero;
  p384_nistp_meth.felem_one = p384::p384_felem_one;
  p384_nistp_meth.point_dbl = p384_point_dbl;
  p384_nistp_meth.point_add = p384_point_add;
  p384_nistp_meth.scalar_mul_base_table = p384::p384_scalar_mul_base_table;
}

int ec_GFp_nistp384_point_get_affine_coordinates(const EC_GROUP* group, const EC_JACOBIAN* point, EC_FELEM* x,
                                                 EC_FELEM* y) {
  // Whether the conversion fails is its public outcome.
  if (constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    OPENSSL_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  P384Felem z, z2, zinv2;
  felem_in(z, &point->Z);
  p384::p384_felem_mont_sqr_any(z2, z);
  p384::p384_felem_mont_inv(zinv2, z2);
  if (x != nullptr) {
    P384Felem t;
    felem_in(t, &point->X);
    p384::p384_felem_mont_mul_any(t, t, zinv2);
    felem_out(x, t);
  }
  if (y != nullptr) {
    P384Felem t;
    p384::p384_felem_mont_sqr_any(zinv2, zinv2);
    felem_in(t, &point->Y);
    p384::p384_felem_mont_mul_any(t, t, z);
    p384::p384_felem_mont_mul_any(t, t, zinv2);
    felem_out(y, t);
  }
  return 1;
}

void ec_GFp_nistp384_add(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b) {
  P384Felem x1, y1, z1, x2, y2, z2;
  felem_in(x1, &a->X);
  felem_in(y1, &a->Y);
  felem_in(z1, &a->Z);
  felem_in(x2, &b->X);
  felem_in(y2, &b->Y);
  felem_in(z2, &b->Z);
  ec_nistp_point_add(p384_get_nistp_meth(), x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  felem_out(&r->X, x1);
  felem_out(&r->Y, y1);
  felem_out(&r->Z, z1);
}

void ec_GFp_nistp384_dbl(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a) {
  P384Felem x, y, z;
  felem_in(x, &a->X);
  felem_in(y, &a->Y);
  felem_in(z, &a->Z);
  p384_point_dbl(x, y, z, x, y, z);
  felem_out(&r->X, x);
  felem_out(&r->Y, y);
  felem_out(&r->Z, z);
}

void ec_GFp_nistp384_point_mul(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p, const EC_SCALAR* scalar) {
  P384Felem x, y, z;
  felem_in(x, &p->X);
  felem_in(y, &p->Y);
  felem_in(z, &p->Z);
  std::uint64_t point[3 * P384_LIMBS];
  ec_nistp_coordinates_to_point(point, x, y, z, P384_LIMBS);
  p384::p384_jacobian_scalar_mul_any(point, scalar->words, point);
  ec_nistp_point_to_coordinates(x, y, z, point, P384_LIMBS);
  felem_out(&r->X, x);
  felem_out(&r->Y, y);
  felem_out(&r->Z, z);
}

void ec_GFp_nistp384_point_mul_base(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar) {
  P384Felem x = {}, y = {}, z = {};
  ec_nistp_scalar_mul_base(p384_get_nistp_meth(), x, y, z, scalar->words);
  felem_out(&r->X, x);
  felem_out(&r->Y, y);
  felem_out(&r->Z, z);
}

void ec_GFp_nistp384_point_mul_public(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar, const EC_JACOBIAN* p,
                                      const EC_SCALAR* p_scalar) {
  P384Felem x = {}, y = {}, z = {}, px, py, pz;
  felem_in(px, &p->X);
  felem_in(py, &p->Y);
  felem_in(pz, &p->Z);
  ec_nistp_scalar_mul_public(p384_get_nistp_meth(), x, y, z, g_scalar, px, py, pz, p_scalar);
  felem_out(&r->X, x);
  felem_out(&r->Y, y);
  felem_out(&r->Z, z);
}

void ec_GFp_nistp384_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                                    const EC_FELEM* in) {
  const std::size_t len = BN_num_bytes(&group->field.N);
  P384Felem t;
  felem_in(t, in);
  p384::p384_felem_from_montgomery(t, t);
  bn::bn_words_to_big_endian(out, len, t, P384_LIMBS);
  *out_len = len;
}

int ec_GFp_nistp384_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const std::uint8_t* in, std::size_t len) {
  EC_FELEM plain;
  if (!ec_GFp_simple_felem_from_bytes(group, &plain, in, len)) {
    return 0;
  }
  P384Felem t;
  felem_in(t, &plain);
  p384::p384_felem_to_montgomery(t, t);
  felem_out(out, t);
  return 1;
}

// x = X / Z^2 = r is tested as X = r Z^2, both out of Montgomery form.
int ec_GFp_nistp384_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r) {
  if (ec_GFp_simple_is_at_infinity(group, p)) {
    return 0;
  }
  P384Felem z, z2, rz, x;
  felem_in(z, &p->Z);
  p384::p384_felem_mont_mul_any(z2, z, z);
  p384::p384_felem_mont_mul_any(rz, r->words, z2);
  felem_in(x, &p->X);
  p384::p384_felem_from_montgomery(x, x);
  if (CRYPTO_memcmp(rz, x, kFelemBytes) == 0) {
    return 1;
  }
  // The affine x may also be r + n, when that is still below p.
  QIZ_LC_ASSERT(group->field.N.width == group->order.N.width);
  P384Felem t;
  if (bn::bn_add_words(t, r->words, p384::kOrder, P384_LIMBS) != 0 ||
      !bn::bn_less_than_words(t, p384::kP, P384_LIMBS)) {
    return 0;
  }
  p384::p384_felem_mont_mul_any(rz, t, z2);
  return CRYPTO_memcmp(rz, x, kFelemBytes) == 0;
}

EC_METHOD nistp384_method;
CRYPTO_once_t nistp384_method_once = CRYPTO_ONCE_INIT;

void EC_GFp_nistp384_method_init() {
  nistp384_method.point_get_affine_coordinates = ec_GFp_nistp384_point_get_affine_coordinates;
  nistp384_method.jacobian_to_affine_batch = ec_GFp_mont_jacobian_to_affine_batch;
  nistp384_method.add = ec_GFp_nistp384_add;
  nistp384_method.dbl = ec_GFp_nistp384_dbl;
  nistp384_method.mul = ec_GFp_nistp384_point_mul;
  nistp384_method.mul_base = ec_GFp_nistp384_point_mul_base;
  nistp384_method.mul_batch = ec_GFp_mont_mul_batch;
  nistp384_method.mul_public = ec_GFp_nistp384_point_mul_public;
  nistp384_method.mul_public_batch = ec_GFp_mont_mul_public_batch;
  nistp384_method.init_precomp = ec_GFp_mont_init_precomp;
  nistp384_method.mul_precomp = ec_GFp_mont_mul_precomp;
  nistp384_method.felem_mul = ec_GFp_mont_felem_mul;
  nistp384_method.felem_sqr = ec_GFp_mont_felem_sqr;
  nistp384_method.felem_to_bytes = ec_GFp_nistp384_felem_to_bytes;
  nistp384_method.felem_from_bytes = ec_GFp_nistp384_felem_from_bytes;
  nistp384_method.felem_reduce = ec_GFp_mont_felem_reduce;
  nistp384_method.felem_exp = ec_GFp_mont_felem_exp;
  nistp384_method.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  nistp384_method.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  nistp384_method.cmp_x_coordinate = ec_GFp_nistp384_cmp_x_coordinate;
}

}  // namespace

const ec_nistp_meth* p384_get_nistp_meth() {
  CRYPTO_once(&p384_nistp_meth_once, p384_nistp_meth_init);
  return &p384_nistp_meth;
}

const EC_METHOD* EC_GFp_nistp384_method() {
  CRYPTO_once(&nistp384_method_once, EC_GFp_nistp384_method_init);
  return &nistp384_method;
}

}  // namespace qiz::lc::ec
