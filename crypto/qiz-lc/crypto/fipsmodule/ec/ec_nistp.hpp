// Point arithmetic shared by the P-384 and P-521 methods, written once over
// a per-curve table of field operations, the curve's own doubling and
// addition and its fixed-base table; and copies between a point as three
// coordinate arrays and the contiguous X, Y, Z layout of the curve-specific
// point routines. Both curves have a = -3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"

namespace qiz::lc::ec {

// Field elements are felem_num_limbs words (at most 9), fully reduced, in
// the curve's representation; every operation may write over an input.
struct ec_nistp_meth {
  std::size_t felem_num_limbs;
  std::size_t felem_num_bits;
  void (*felem_add)(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b);
  void (*felem_sub)(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b);
  void (*felem_mul)(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b);
  void (*felem_sqr)(std::uint64_t* out, const std::uint64_t* a);
  void (*felem_neg)(std::uint64_t* out, const std::uint64_t* a);
  // Zero exactly when a is zero.
  std::uint64_t (*felem_nz)(const std::uint64_t* a);
  const std::uint64_t* felem_one;
  void (*point_dbl)(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1);
  void (*point_add)(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                    const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
                    const std::uint64_t* y2, const std::uint64_t* z2);
  // Entry k of sub-table m is the affine (2k + 1) 2^(20 m) G, x then y.
  const std::uint64_t* scalar_mul_base_table;
};

// The P-384 and P-521 instances, filled on first use.
const ec_nistp_meth* p384_get_nistp_meth();
const ec_nistp_meth* p521_get_nistp_meth();

// 2 (x1, y1, z1) by the table's field operations; no special case.
void ec_nistp_point_double(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                           const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1);
// The first point plus the second; with mixed set the second is affine and
// z2 points to felem_one. Infinity on either side gives the other point
// word for word (both: the first); equal finite inputs are doubled, the
// only branch on point values.
void ec_nistp_point_add(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                        const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1, int mixed,
                        const std::uint64_t* x2, const std::uint64_t* y2, const std::uint64_t* z2);
// scalar G for a scalar below 2^felem_num_bits, constant time.
void ec_nistp_scalar_mul_base(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                              const std::uint64_t* scalar);
// table = P, 3P, ..., 31P, each X, Y, Z of felem_num_limbs words in a row.
void ec_nistp_compute_odd_multiples(const ec_nistp_meth* meth, std::uint64_t* table, const std::uint64_t* x,
                                    const std::uint64_t* y, const std::uint64_t* z);
// g_scalar G + p_scalar P in variable time, for public inputs only. Writes
// nothing when both scalars are zero: callers zero the output first.
void ec_nistp_scalar_mul_public(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                                const EC_SCALAR* g_scalar, const std::uint64_t* x, const std::uint64_t* y,
                                const std::uint64_t* z, const EC_SCALAR* p_scalar);

// x, y, z = words 0..n-1, n..2n-1 and 2n..3n-1 of point.
void ec_nistp_point_to_coordinates(std::uint64_t* x, std::uint64_t* y, std::uint64_t* z, const std::uint64_t* point,
                                   std::size_t n);
// The reverse copy.
void ec_nistp_coordinates_to_point(std::uint64_t* point, const std::uint64_t* x, const std::uint64_t* y,
                                   const std::uint64_t* z, std::size_t n);

}  // namespace qiz::lc::ec
