#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_nistp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"

namespace qiz::lc::ec {

namespace {

constexpr std::size_t kMaxLimbs = 9;
using NistpFelem = std::uint64_t[kMaxLimbs];

// Digits of the fixed-base recoding and of the public wNAFs, for up to 521 bits.
constexpr std::size_t kMaxBaseDigits = (521 + 4) / 5;
constexpr std::size_t kMaxWnafDigits = 521 + 1;
constexpr int kPublicWindow = 5;
constexpr std::size_t kOddMultiples = 16;

// out = mask ? a : b, word by word.
void select_felem(std::size_t n, std::uint64_t* out, std::uint64_t mask, const std::uint64_t* a,
                  const std::uint64_t* b) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = constant_time_select_w(mask, a[i], b[i]);
  }
}

void copy_felem(std::size_t n, std::uint64_t* out, const std::uint64_t* in) { std::copy_n(in, n, out); }

}  // namespace

void ec_nistp_point_double(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                           const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1) {
  NistpFelem delta, gamma, beta, t0, t1, t2, alpha, f;
  meth->felem_sqr(delta, z1);
  meth->felem_sqr(gamma, y1);
  meth->felem_mul(beta, x1, gamma);
  meth->felem_sub(t0, x1, delta);
  meth->felem_add(t1, x1, delta);
  meth->felem_add(t2, t1, t1);
  meth->felem_add(t1, t1, t2);
  meth->felem_mul(alpha, t0, t1);
  // Z3 reads y1 and z1 before x3 or y3 may overwrite them.
  meth->felem_add(t0, y1, z1);
  meth->felem_sqr(z3, t0);
  meth->felem_sub(z3, z3, gamma);
  meth->felem_sub(z3, z3, delta);
  meth->felem_sqr(x3, alpha);
  meth->felem_add(f, beta, beta);
  meth->felem_add(f, f, f);
  meth->felem_add(t2, f, f);
  meth->felem_sub(x3, x3, t2);
  meth->felem_sub(y3, f, x3);
  meth->felem_add(gamma, gamma, gamma);
  meth->felem_sqr(gamma, gamma);
  meth->felem_mul(y3, alpha, y3);
  meth->felem_add(gamma, gamma, gamma);
  meth->felem_sub(y3, y3, gamma);
}

void ec_nistp_point_add(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                        const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1, int mixed,
                        const std::uint64_t* x2, const std::uint64_t* y2, const std::uint64_t* z2) {
  const std::size_t n = meth->felem_num_limbs;
  NistpFelem z1z1, z2z2, u1, u2, s1, s2, w, h, zr, t, r, i, j, v, xr, yr, m;
  const std::uint64_t z1nz = meth->felem_nz(z1), z2nz = meth->felem_nz(z2);
  meth->felem_sqr(z1z1, z1);
  if (!mixed) {
    meth->felem_sqr(z2z2, z2);
    meth->felem_mul(u1, x1, z2z2);
    meth->felem_add(w, z1, z2);
    meth->felem_sqr(w, w);
    meth->felem_sub(w, w, z1z1);
    meth->felem_sub(w, w, z2z2);
    meth->felem_mul(s1, z2, z2z2);
    meth->felem_mul(s1, s1, y1);
  } else {
    copy_felem(n, u1, x1);
    copy_felem(n, s1, y1);
    meth->felem_add(w, z1, z1);
  }
  meth->felem_mul(u2, x2, z1z1);
  meth->felem_sub(h, u2, u1);
  const std::uint64_t xneq = meth->felem_nz(h);
  meth->felem_mul(zr, h, w);
  meth->felem_mul(t, z1, z1z1);
  meth->felem_mul(s2, y2, t);
  meth->felem_sub(r, s2, s1);
  meth->felem_add(r, r, r);
  const std::uint64_t yneq = meth->felem_nz(r);

  const std::uint64_t inf1 = constant_time_is_zero_w(z1nz), inf2 = constant_time_is_zero_w(z2nz);
  // Equal finite points are the one case the formulas cannot serve; telling
  // them apart is the only branch on point values.
  if (constant_time_declassify_int(~inf1 & ~inf2 & constant_time_is_zero_w(xneq | yneq)) != 0) {
    ec_nistp_point_double(meth, x3, y3, z3, x1, y1, z1);
    return;
  }

  meth->felem_add(i, h, h);
  meth->felem_sqr(i, i);
  meth->felem_mul(j, h, i);
  meth->felem_mul(v, u1, i);
  meth->felem_sqr(xr, r);
  meth->felem_sub(xr, xr, j);
  meth->felem_sub(xr, xr, v);
  meth->felem_sub(xr, xr, v);
  meth->felem_sub(yr, v, xr);
  meth->felem_mul(yr, yr, r);
  meth->felem_mul(m, s1, j);
  meth->felem_sub(yr, yr, m);
  meth->felem_sub(yr, yr, m);

  select_felem(n, xr, inf1, x2, xr);
  select_felem(n, yr, inf1, y2, yr);
  select_felem(n, zr, inf1, z2, zr);
  select_felem(n, x3, inf2, x1, xr);
  select_felem(n, y3, inf2, y1, yr);
  select_felem(n, z3, inf2, z1, zr);
}

void ec_nistp_scalar_mul_base(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                              const std::uint64_t* scalar) {
  const std::size_t n = meth->felem_num_limbs;
  const std::size_t digit_count = (meth->felem_num_bits + 4) / 5;
  std::int16_t digits[kMaxBaseDigits];
  bn::ec_scalar_rwnaf_recode(digits, scalar, meth->felem_num_bits);

  NistpFelem x = {}, y = {}, z = {}, sel_x, sel_y, neg_y;
  for (int group = 3; group >= 0; --group) {
    // Digits g, g + 4, ... from the top down; digit i is in sub-table i / 4.
    const std::size_t g = static_cast<std::size_t>(group);
    for (std::size_t next = g + (digit_count - 1 - g) / 4 * 4 + 4; next > g;) {
      const std::size_t i = next -= 4;
      const auto d = static_cast<std::uint16_t>(digits[i]);
      const std::uint64_t sign = constant_time_mask_w(d >> 15);
      const std::uint64_t magnitude = (static_cast<std::uint64_t>(d) ^ (sign & 0xffff)) + (sign & 1);
      const std::uint64_t index = (magnitude & 0xffff) >> 1;
      const std::uint64_t* sub_table = meth->scalar_mul_base_table + (i / 4) * 16 * 2 * n;
      std::fill_n(sel_x, n, 0);
      std::fill_n(sel_y, n, 0);
      for (std::uint64_t k = 0; k < 16; ++k) {
        const std::uint64_t mask = constant_time_eq_w(index, k);
        const std::uint64_t* entry = sub_table + k * 2 * n;
        select_felem(n, sel_x, mask, entry, sel_x);
        select_felem(n, sel_y, mask, entry + n, sel_y);
      }
      meth->felem_neg(neg_y, sel_y);
      select_felem(n, sel_y, sign, neg_y, sel_y);
      meth->point_add(x, y, z, x, y, z, 1, sel_x, sel_y, meth->felem_one);
    }
    if (group != 0) {
      for (int d = 0; d < 5; ++d) {
        meth->point_dbl(x, y, z, x, y, z);
      }
    }
  }

  // The recoding added one to an even scalar: subtract G again, always
  // computed, kept for even scalars.
  NistpFelem tx, ty, tz;
  meth->felem_neg(neg_y, meth->scalar_mul_base_table + n);
  meth->point_add(tx, ty, tz, x, y, z, 1, meth->scalar_mul_base_table, neg_y, meth->felem_one);
  const std::uint64_t even = constant_time_is_zero_w(scalar[0] & 1);
  select_felem(n, x3, even, tx, x);
  select_felem(n, y3, even, ty, y);
  select_felem(n, z3, even, tz, z);
  OPENSSL_cleanse(digits, sizeof digits);
}

void ec_nistp_compute_odd_multiples(const ec_nistp_meth* meth, std::uint64_t* table, const std::uint64_t* x,
                                    const std::uint64_t* y, const std::uint64_t* z) {
  const std::size_t n = meth->felem_num_limbs;
  NistpFelem dx, dy, dz;
  copy_felem(n, table, x);
  copy_felem(n, table + n, y);
  copy_felem(n, table + 2 * n, z);
  meth->point_dbl(dx, dy, dz, x, y, z);
  for (std::size_t i = 1; i < kOddMultiples; ++i) {
    std::uint64_t* entry = table + 3 * n * i;
    const std::uint64_t* before = entry - 3 * n;
    meth->point_add(entry, entry + n, entry + 2 * n, before, before + n, before + 2 * n, 0, dx, dy, dz);
  }
}

void ec_nistp_scalar_mul_public(const ec_nistp_meth* meth, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                                const EC_SCALAR* g_scalar, const std::uint64_t* x, const std::uint64_t* y,
                                const std::uint64_t* z, const EC_SCALAR* p_scalar) {
  const std::size_t n = meth->felem_num_limbs;
  const std::size_t bits = meth->felem_num_bits;
  std::uint64_t table[kOddMultiples * 3 * kMaxLimbs];
  ec_nistp_compute_odd_multiples(meth, table, x, y, z);
  std::int8_t p_wnaf[kMaxWnafDigits] = {}, g_wnaf[kMaxWnafDigits] = {};
  ec_compute_wNAF(p_wnaf, p_scalar, bits, kPublicWindow);
  ec_compute_wNAF(g_wnaf, g_scalar, bits, kPublicWindow);

  bool empty = true;
  NistpFelem neg_y;
  for (std::size_t j = bits + 1; j-- > 0;) {
    if (const int d = p_wnaf[j]; d != 0) {
      const std::uint64_t* entry = table + 3 * n * static_cast<std::size_t>((std::abs(d) - 1) / 2);
      const std::uint64_t* entry_y = entry + n;
      if (d < 0) {
        meth->felem_neg(neg_y, entry_y);
        entry_y = neg_y;
      }
      if (empty) {
        copy_felem(n, x3, entry);
        copy_felem(n, y3, entry_y);
        copy_felem(n, z3, entry + 2 * n);
        empty = false;
      } else {
        meth->point_add(x3, y3, z3, x3, y3, z3, 0, entry, entry_y, entry + 2 * n);
      }
    }
    if (const int d = g_wnaf[j]; d != 0) {
      const std::uint64_t* entry =
          meth->scalar_mul_base_table + 2 * n * static_cast<std::size_t>((std::abs(d) - 1) / 2);
      const std::uint64_t* entry_y = entry + n;
      if (d < 0) {
        meth->felem_neg(neg_y, entry_y);
        entry_y = neg_y;
      }
      if (empty) {
        copy_felem(n, x3, entry);
        copy_felem(n, y3, entry_y);
        copy_felem(n, z3, meth->felem_one);
        empty = false;
      } else {
        meth->point_add(x3, y3, z3, x3, y3, z3, 1, entry, entry_y, meth->felem_one);
      }
    }
    if (j > 0 && !empty) {
      meth->point_dbl(x3, y3, z3, x3, y3, z3);
    }
  }
}

void ec_nistp_point_to_coordinates(std::uint64_t* x, std::uint64_t* y, std::uint64_t* z, const std::uint64_t* point,
                                   std::size_t n) {
  std::copy_n(point, n, x);
  std::copy_n(point + n, n, y);
  std::copy_n(point + 2 * n, n, z);
}

void ec_nistp_coordinates_to_point(std::uint64_t* point, const std::uint64_t* x, const std::uint64_t* y,
                                   const std::uint64_t* z, std::size_t n) {
  std::copy_n(x, n, point);
  std::copy_n(y, n, point + n);
  std::copy_n(z, n, point + 2 * n);
}

}  // namespace qiz::lc::ec
