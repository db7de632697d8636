// The two multiplications of the base point by a secret scalar, over the
// field operations F: 63 mixed additions along a fixed-base table, one
// inversion, no doublings.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/edwards.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519 {

// L - 2^252, L the order of B.
inline constexpr std::uint64_t kOrderLow[2] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6};

// The clamped scalar times B, as a u-coordinate. Bit 254 and bit 3 are in
// the start entries; bits 4 to 253 are walked.
template <typename F>
void x25519_base_mult_with(std::uint8_t out[32], const std::uint8_t scalar_bytes[32]) {
  fe25519 scalar = fe25519_from_bytes(scalar_bytes);
  scalar.v[3] &= 0x3fffffffffffffff;
  const ed25519_ext_point start = select_start(x25519_base_table, constant_time_mask_w((scalar.v[0] >> 3) & 1));
  const ed25519_ext_point acc = ed25519_fixed_window_sum<F>(scalar.v, x25519_base_table, 4, start);
  // u = (1 + y) / (1 - y) = (X + T) / (X - T); X - T is not 0 for these points.
  const fe25519 u = F::mul_canonical(fe25519_add(acc.X, acc.T), fe25519_inv(fe25519_sub(acc.X, acc.T)));
  fe25519_to_bytes(out, u);
}

// (n mod L) B. n is first brought to n - h L with h its top 4 bits, a value
// of magnitude below 2^252 whose sign negates the result at the end.
template <typename F>
void ed25519_base_mult_with(ed25519_affine_point* out, const std::uint8_t scalar_bytes[32]) {
  fe25519 r = fe25519_from_bytes(scalar_bytes);
  const std::uint64_t h = r.v[3] >> 60;
  r.v[3] &= 0x0fffffffffffffff;
  // r -= h (L - 2^252), a three-word product.
  const crypto_dword_t low = static_cast<crypto_dword_t>(h) * kOrderLow[0];
  const crypto_dword_t mid = static_cast<crypto_dword_t>(h) * kOrderLow[1] + static_cast<std::uint64_t>(low >> 64);
  const std::uint64_t product[4] = {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(mid),
                                    static_cast<std::uint64_t>(mid >> 64), 0};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    r.v[i] = sbb(r.v[i], product[i], borrow);
  }
  const std::uint64_t negative = constant_time_mask_w(borrow);
  std::uint64_t carry = negative & 1;
  for (int i = 0; i < 4; ++i) {
    r.v[i] = adc(r.v[i] ^ negative, 0, carry);
  }

  // Bit 251 of |r| goes into the start point, so the walk ends without a carry.
  const ed25519_ext_point start = select_start(ed25519_base_table, constant_time_mask_w((r.v[3] >> 59) & 1));
  r.v[3] &= ~(std::uint64_t{1} << 59);
  ed25519_ext_point acc = ed25519_fixed_window_sum<F>(r.v, ed25519_base_table, 0, start);
  acc.X = fe25519_select(negative, fe25519_sub(fe25519{{0, 0, 0, 0}}, acc.X), acc.X);

  const fe25519 z_inverse = fe25519_inv(acc.Z);
  out->x = F::mul_canonical(acc.X, z_inverse);
  out->y = F::mul_canonical(acc.Y, z_inverse);
}

}  // namespace qiz::lc::curve25519
