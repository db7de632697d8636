// Groups, their method tables, and the fixed-size field elements, scalars and
// points every curve computation works on. Word arrays are least significant
// word first; only the modulus's width of words is significant.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/ec.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

inline constexpr std::size_t EC_MAX_BYTES = 66;
inline constexpr std::size_t EC_MAX_WORDS = 9;

// Below p, in the group's field representation.
struct EC_FELEM {
  BN_ULONG words[EC_MAX_WORDS];
};

// Below n; plain or Montgomery form as the operation says.
struct EC_SCALAR {
  BN_ULONG words[EC_MAX_WORDS];
};

// (X/Z^2, Y/Z^3); Z = 0 is infinity.
struct EC_JACOBIAN {
  EC_FELEM X, Y, Z;
};

struct EC_AFFINE {
  EC_FELEM X, Y;
};

// Comb table of one point: entry t - 1 is the sum over the set bits m of t
// of 2^(m s) times the point, s = (degree + 4) / 5.
struct EC_PRECOMP {
  EC_AFFINE comb[31];
};

struct ec_method_st {
  int (*point_get_affine_coordinates)(const EC_GROUP*, const EC_JACOBIAN*, EC_FELEM* x,
                                      EC_FELEM* y);
  int (*jacobian_to_affine_batch)(const EC_GROUP*, EC_AFFINE* out, const EC_JACOBIAN* in,
                                  std::size_t num);
  void (*add)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b);
  void (*dbl)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a);
  void (*mul)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p, const EC_SCALAR* scalar);
  void (*mul_base)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar);
  void (*mul_batch)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p0, const EC_SCALAR* s0,
                    const EC_JACOBIAN* p1, const EC_SCALAR* s1, const EC_JACOBIAN* p2,
                    const EC_SCALAR* s2);
  void (*mul_public)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                     const EC_JACOBIAN* p, const EC_SCALAR* p_scalar);
  int (*mul_public_batch)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                          const EC_JACOBIAN* points, const EC_SCALAR* scalars, std::size_t num);
  int (*init_precomp)(const EC_GROUP*, EC_PRECOMP* out, const EC_JACOBIAN* p);
  void (*mul_precomp)(const EC_GROUP*, EC_JACOBIAN* r, const EC_PRECOMP* p0, const EC_SCALAR* s0,
                      const EC_PRECOMP* p1, const EC_SCALAR* s1, const EC_PRECOMP* p2,
                      const EC_SCALAR* s2);
  void (*felem_mul)(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
  void (*felem_sqr)(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a);
  void (*felem_to_bytes)(const EC_GROUP*, std::uint8_t* out, std::size_t* out_len,
                         const EC_FELEM* in);
  int (*felem_from_bytes)(const EC_GROUP*, EC_FELEM* out, const std::uint8_t* in,
                          std::size_t len);
  void (*felem_reduce)(const EC_GROUP*, EC_FELEM* out, const BN_ULONG* words, std::size_t num);
  void (*felem_exp)(const EC_GROUP*, EC_FELEM* out, const EC_FELEM* a, const BN_ULONG* exp,
                    std::size_t num_exp);
  void (*scalar_inv0_montgomery)(const EC_GROUP*, EC_SCALAR* r, const EC_SCALAR* a);
  int (*scalar_to_montgomery_inv_vartime)(const EC_GROUP*, EC_SCALAR* r, const EC_SCALAR* a);
  int (*cmp_x_coordinate)(const EC_GROUP*, const EC_JACOBIAN* p, const EC_SCALAR* r);
};
using EC_METHOD = ec_method_st;

struct ec_point_st {
  EC_GROUP* group;
  EC_JACOBIAN raw;
};

struct ec_group_st {
  const EC_METHOD* meth;
  EC_POINT generator;  // Z is the field's one
  BN_MONT_CTX order;
  BN_MONT_CTX field;
  EC_FELEM a;
  EC_FELEM b;
  const char* comment;
  int curve_name;
  std::uint8_t oid[9];
  std::uint8_t oid_len;
  int a_is_minus3;
  int has_order;
  int field_greater_than_order;
  int conv_form;
  int mutable_ec_group;
};

namespace qiz::lc::ec {

// Methods and groups (ec_montgomery.cpp, builtin_curves.cpp).

const EC_METHOD* EC_GFp_mont_method();
const EC_METHOD* EC_GFp_nistp224_method();
const EC_METHOD* EC_GFp_nistz256_method();
const EC_METHOD* EC_GFp_nistp384_method();
const EC_METHOD* EC_GFp_nistp521_method();

// A heap copy of a built-in group on the generic method, curve name 0, so
// the fast methods can be compared with it; the constants of a group kept
// in plain residues come over in Montgomery form. Free with EC_GROUP_free.
EC_GROUP* ec_group_new_generic_copy(const EC_GROUP* builtin);

// Field elements (felem.cpp, simple.cpp).

int ec_bignum_to_felem(const EC_GROUP* group, EC_FELEM* out, const BIGNUM* in);
int ec_felem_to_bignum(const EC_GROUP* group, BIGNUM* out, const EC_FELEM* in);
void ec_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                       const EC_FELEM* in);
int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const std::uint8_t* in,
                        std::size_t len);
const EC_FELEM* ec_felem_one(const EC_GROUP* group);
void ec_felem_add(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_sub(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_neg(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a);
BN_ULONG ec_felem_non_zero_mask(const EC_GROUP* group, const EC_FELEM* a);
void ec_felem_select(const EC_GROUP* group, EC_FELEM* out, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b);
int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b);
void ec_GFp_simple_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                                  const EC_FELEM* in);
int ec_GFp_simple_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const std::uint8_t* in,
                                   std::size_t len);

// The generic Montgomery field slots (ec_montgomery.cpp).
void ec_GFp_mont_felem_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a,
                           const EC_FELEM* b);
void ec_GFp_mont_felem_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);
void ec_GFp_mont_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                                const EC_FELEM* in);
int ec_GFp_mont_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const std::uint8_t* in,
                                 std::size_t len);
void ec_GFp_mont_felem_reduce(const EC_GROUP* group, EC_FELEM* out, const BN_ULONG* words,
                              std::size_t num);
void ec_GFp_mont_felem_exp(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a,
                           const BN_ULONG* exp, std::size_t num_exp);

// Scalars (scalar.cpp).

int ec_bignum_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const BIGNUM* in);
int ec_scalar_equal_vartime(const EC_GROUP* group, const EC_SCALAR* a, const EC_SCALAR* b);
int ec_scalar_is_zero(const EC_GROUP* group, const EC_SCALAR* a);
void ec_scalar_add(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a, const EC_SCALAR* b);
void ec_scalar_to_montgomery(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a);
void ec_scalar_from_montgomery(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a);
void ec_scalar_mul_montgomery(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a,
                              const EC_SCALAR* b);
void ec_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a);
int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* out,
                                        const EC_SCALAR* a);
void ec_simple_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* out, const EC_SCALAR* a);
int ec_simple_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* out,
                                               const EC_SCALAR* a);
int ec_random_nonzero_scalar(const EC_GROUP* group, EC_SCALAR* out,
                             const std::uint8_t additional_data[32]);
int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                                 std::size_t max_out, const EC_JACOBIAN* p);
int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, EC_SCALAR* out, const EC_JACOBIAN* p);

// Points (ec.cpp, simple.cpp, ec_montgomery.cpp).

int ec_point_set_affine_coordinates(const EC_GROUP* group, EC_AFFINE* out, const EC_FELEM* x,
                                    const EC_FELEM* y);
void ec_affine_to_jacobian(const EC_GROUP* group, EC_JACOBIAN* out, const EC_AFFINE* in);
int ec_jacobian_to_affine(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* in);
int ec_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* in,
                                std::size_t num);
void ec_set_to_safe_point(const EC_GROUP* group, EC_JACOBIAN* out);
int ec_GFp_simple_point_set_affine_coordinates(const EC_GROUP* group, EC_JACOBIAN* point,
                                               const BIGNUM* x, const BIGNUM* y);
void ec_GFp_simple_point_init(EC_JACOBIAN* point);
void ec_GFp_simple_point_set_to_infinity(const EC_GROUP* group, EC_JACOBIAN* point);
void ec_GFp_simple_point_copy(EC_JACOBIAN* dest, const EC_JACOBIAN* src);
int ec_GFp_simple_is_at_infinity(const EC_GROUP* group, const EC_JACOBIAN* point);
int ec_GFp_simple_is_on_curve(const EC_GROUP* group, const EC_JACOBIAN* point);
int ec_GFp_simple_points_equal(const EC_GROUP* group, const EC_JACOBIAN* a, const EC_JACOBIAN* b);
void ec_point_select(const EC_GROUP* group, EC_JACOBIAN* out, BN_ULONG mask, const EC_JACOBIAN* a,
                     const EC_JACOBIAN* b);
void ec_jacobian_neg(const EC_GROUP* group, EC_JACOBIAN* p);
int ec_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r);
int ec_GFp_simple_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p,
                                   const EC_SCALAR* r);
int ec_GFp_mont_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r);
int ec_GFp_mont_point_get_affine_coordinates(const EC_GROUP* group, const EC_JACOBIAN* point,
                                             EC_FELEM* x, EC_FELEM* y);
int ec_GFp_mont_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE* out,
                                         const EC_JACOBIAN* in, std::size_t num);
void ec_GFp_mont_add(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* a,
                     const EC_JACOBIAN* b);
void ec_GFp_mont_dbl(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* a);

// Encodings (oct.cpp).

std::size_t ec_point_byte_len(const EC_GROUP* group, point_conversion_form_t form);
std::size_t ec_point_to_bytes(const EC_GROUP* group, const EC_AFFINE* point,
                              point_conversion_form_t form, std::uint8_t* buf, std::size_t len);
int ec_point_from_uncompressed(const EC_GROUP* group, EC_AFFINE* out, const std::uint8_t* in,
                               std::size_t len);
int ec_GFp_simple_oct2point(const EC_GROUP* group, EC_POINT* point, const std::uint8_t* buf,
                            std::size_t len, BN_CTX* ctx);

// Constant-time multiplication (ec.cpp, simple_mul.cpp).

int ec_point_mul_scalar(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                        const EC_SCALAR* scalar);
int ec_point_mul_scalar_base(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* scalar);
void ec_GFp_mont_mul(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                     const EC_SCALAR* scalar);
void ec_GFp_mont_mul_base(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* scalar);
void ec_GFp_mont_mul_batch(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p0,
                           const EC_SCALAR* s0, const EC_JACOBIAN* p1, const EC_SCALAR* s1,
                           const EC_JACOBIAN* p2, const EC_SCALAR* s2);
void ec_GFp_nistp_recode_scalar_bits(crypto_word_t* sign, crypto_word_t* digit, crypto_word_t in);
int ec_GFp_mont_init_precomp(const EC_GROUP* group, EC_PRECOMP* out, const EC_JACOBIAN* p);
void ec_GFp_mont_mul_precomp(const EC_GROUP* group, EC_JACOBIAN* r, const EC_PRECOMP* p0,
                             const EC_SCALAR* s0, const EC_PRECOMP* p1, const EC_SCALAR* s1,
                             const EC_PRECOMP* p2, const EC_SCALAR* s2);

// Variable-time multiplication of public inputs (ec.cpp, wnaf.cpp).

int ec_point_mul_scalar_public(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                               const EC_JACOBIAN* p, const EC_SCALAR* p_scalar);
void ec_compute_wNAF(std::int8_t* out, const EC_SCALAR* scalar, std::size_t bits, int w);
int ec_GFp_mont_mul_public_batch(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                                 const EC_JACOBIAN* points, const EC_SCALAR* scalars,
                                 std::size_t num);

}  // namespace qiz::lc::ec
