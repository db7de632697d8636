// The P-521 method: the group operations on the nine-word P-521 routines
// and the shared point code. Field elements are plain residues below p, the
// form of the generic byte conversions, so the byte and scalar slots stay
// generic and the batch, comb, reduction and exponentiation slots stay
// empty; coordinates are copied into nine-word arrays and back.
#include <qiz-lc/err.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_nistp.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"

namespace qiz::lc::ec {

namespace {

using p521::P521_LIMBS;
using P521Felem = std::uint64_t[P521_LIMBS];

void p521_felem_in(std::uint64_t out[P521_LIMBS], const EC_FELEM* in) {
  p521::p521_felem_from_le_bytes(out, reinterpret_cast<const std::uint8_t*>(in->words));
}

// All nine words written: the six bytes above the 66 of the value are zero.
void p521_felem_out(EC_FELEM* out, const std::uint64_t in[P521_LIMBS]) {
  *out = EC_FELEM{};
  p521::p521_felem_to_le_bytes(reinterpret_cast<std::uint8_t*>(out->words), in);
}

void p521_point_in(std::uint64_t x[P521_LIMBS], std::uint64_t y[P521_LIMBS], std::uint64_t z[P521_LIMBS],
                   const EC_JACOBIAN* in) {
  p521_felem_in(x, &in->X);
  p521_felem_in(y, &in->Y);
  p521_felem_in(z, &in->Z);
}

void p521_point_out(EC_JACOBIAN* out, const std::uint64_t x[P521_LIMBS], const std::uint64_t y[P521_LIMBS],
                    const std::uint64_t z[P521_LIMBS]) {
  p521_felem_out(&out->X, x);
  p521_felem_out(&out->Y, y);
  p521_felem_out(&out->Z, z);
}

void p521_felem_mul_entry(std::uint64_t* z, const std::uint64_t* x, const std::uint64_t* y) {
  p521::p521_felem_mul_any(z, x, y);
}

void p521_felem_sqr_entry(std::uint64_t* z, const std::uint64_t* x) { p521::p521_felem_sqr_any(z, x); }

void p521_point_dbl(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1) {
  std::uint64_t point[3 * P521_LIMBS];
  ec_nistp_coordinates_to_point(point, x1, y1, z1, P521_LIMBS);
  p521::p521_jacobian_double_any(point, point);
  ec_nistp_point_to_coordinates(x3, y3, z3, point, P521_LIMBS);
}

void p521_point_add(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
                    const std::uint64_t* y2, const std::uint64_t* z2) {
  ec_nistp_point_add(p521_get_nistp_meth(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

ec_nistp_meth p521_nistp_meth;
CRYPTO_once_t p521_nistp_meth_once = CRYPTO_ONCE_INIT;

void p521_nistp_meth_init() {
  p521_nistp_meth.felem_num_limbs = P521_LIMBS;
  p521_nistp_meth.felem_num_bits = 521;
  p521_nistp_meth.felem_add = p521::p521_felem_add;
  p521_nistp_meth.felem_sub = p521::p521_felem_sub;
  p521_nistp_meth.felem_mul = p521_felem_mul_entry;
  p521_nistp_meth.felem_sqr = p521_felem_sqr_entry;
  p521_nistp_meth.felem_neg = p521::p521_felem_neg;
  p521_nistp_meth.felem_nz = p521::p521_felem_nz;
  p521_nistp_meth.felem_one = p521::p521_felem_one;
  p521_nistp_meth.point_dbl = p521_point_dbl;
  p521_nistp_meth.point_add = p521_point_add;
  p521_nistp_meth.scalar_mul_base_table = p521::p521_scalar_mul_base_table;
}

// One inversion: x = X / Z^2, y = Y Z / Z^4.
int ec_GFp_nistp521_point_get_affine_coordinates(const EC_GROUP* group, const EC_JACOBIAN* point, EC_FELEM* x,
                                                 EC_FELEM* y) {
  // Whether the conversion fails is its public outcome.
  if (constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    OPENSSL_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  P521Felem z, zinv;
  p521_felem_in(z, &point->Z);
  p521::p521_felem_inv(zinv, z);
  p521::p521_felem_sqr_any(zinv, zinv);
  if (x != nullptr) {
    P521Felem t;
    p521_felem_in(t, &point->X);
    p521::p521_felem_mul_any(t, t, zinv);
    p521_felem_out(x, t);
  }
  if (y != nullptr) {
    P521Felem t;
    p521::p521_felem_sqr_any(zinv, zinv);
    p521_felem_in(t, &point->Y);
    p521::p521_felem_mul_any(t, t, z);
    p521::p521_felem_mul_any(t, t, zinv);
    p521_felem_out(y, t);
  }
  return 1;
}

void ec_GFp_nistp521_add(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b) {
  P521Felem x1, y1, z1, x2, y2, z2;
  p521_point_in(x1, y1, z1, a);
  p521_point_in(x2, y2, z2, b);
  ec_nistp_point_add(p521_get_nistp_meth(), x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  p521_point_out(r, x1, y1, z1);
}

void ec_GFp_nistp521_dbl(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a) {
  P521Felem x, y, z;
  p521_point_in(x, y, z, a);
  p521_point_dbl(x, y, z, x, y, z);
  p521_point_out(r, x, y, z);
}

void ec_GFp_nistp521_point_mul(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p, const EC_SCALAR* scalar) {
  P521Felem x, y, z;
  p521_point_in(x, y, z, p);
  std::uint64_t point[3 * P521_LIMBS] = {};
  ec_nistp_coordinates_to_point(point, x, y, z, P521_LIMBS);
  p521::p521_jacobian_scalar_mul_any(point, scalar->words, point);
  ec_nistp_point_to_coordinates(x, y, z, point, P521_LIMBS);
  p521_point_out(r, x, y, z);
}

void ec_GFp_nistp521_point_mul_base(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar) {
  P521Felem x = {}, y = {}, z = {};
  ec_nistp_scalar_mul_base(p521_get_nistp_meth(), x, y, z, scalar->words);
  p521_point_out(r, x, y, z);
}

void ec_GFp_nistp521_point_mul_public(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar, const EC_JACOBIAN* p,
                                      const EC_SCALAR* p_scalar) {
  P521Felem x = {}, y = {}, z = {}, px, py, pz;
  p521_point_in(px, py, pz, p);
  ec_nistp_scalar_mul_public(p521_get_nistp_meth(), x, y, z, g_scalar, px, py, pz, p_scalar);
  p521_point_out(r, x, y, z);
}

void ec_GFp_nistp521_felem_mul(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  P521Felem x, y, z;
  p521_felem_in(x, a);
  p521_felem_in(y, b);
  p521::p521_felem_mul_any(z, x, y);
  p521_felem_out(r, z);
}

void ec_GFp_nistp521_felem_sqr(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a) {
  P521Felem x, z;
  p521_felem_in(x, a);
  p521::p521_felem_sqr_any(z, x);
  p521_felem_out(r, z);
}

EC_METHOD nistp521_method;
CRYPTO_once_t nistp521_method_once = CRYPTO_ONCE_INIT;

void EC_GFp_nistp521_method_init() {
  nistp521_method.point_get_affine_coordinates = ec_GFp_nistp521_point_get_affine_coordinates;
  nistp521_method.add = ec_GFp_nistp521_add;
  nistp521_method.dbl = ec_GFp_nistp521_dbl;
  nistp521_method.mul = ec_GFp_nistp521_point_mul;
  nistp521_method.mul_base = ec_GFp_nistp521_point_mul_base;
  nistp521_method.mul_public = ec_GFp_nistp521_point_mul_public;
  nistp521_method.felem_mul = ec_GFp_nistp521_felem_mul;
  nistp521_method.felem_sqr = ec_GFp_nistp521_felem_sqr;
  nistp521_method.felem_to_bytes = ec_GFp_simple_felem_to_bytes;
  nistp521_method.felem_from_bytes = ec_GFp_simple_felem_from_bytes;
  nistp521_method.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  nistp521_method.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  nistp521_method.cmp_x_coordinate = ec_GFp_simple_cmp_x_coordinate;
}

}  // namespace

const ec_nistp_meth* p521_get_nistp_meth() {
  CRYPTO_once(&p521_nistp_meth_once, p521_nistp_meth_init);
  return &p521_nistp_meth;
}

const EC_METHOD* EC_GFp_nistp521_method() {
  CRYPTO_once(&nistp521_method_once, EC_GFp_nistp521_method_init);
  return &nistp521_method;
}

}  // namespace qiz::lc::ec
