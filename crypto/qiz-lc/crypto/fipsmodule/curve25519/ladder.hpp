// The Montgomery ladder of X25519 on four-word field elements, over the field
// operations F. Bit 254 (always set by clamping) is handled in closed form,
// bits 253 down to 3 by ladder steps, bits 2 to 0 (clamped to 0) by three
// doublings. The scalar chooses only which point is doubled, by masks.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace qiz::lc::curve25519 {

inline constexpr std::uint64_t kLadderConstant = 121666;  // (A + 2) / 4

struct ProjectiveX {
  fe25519 x, z;
};

// 2 P for P with x + z = s and x - z = d.
template <typename F>
[[gnu::always_inline]] inline ProjectiveX ladder_double(const fe25519& s, const fe25519& d) {
  const fe25519 ss = F::sqr(s), dd = F::sqr(d);
  const fe25519 e = fe25519_sub(ss, dd);
  return {F::mul(ss, dd), F::mul(e, fe25519_mul_small_add(e, kLadderConstant, dd))};
}

template <typename F>
void x25519_ladder_with(std::uint8_t out[32], const std::uint8_t scalar_bytes[32], const std::uint8_t point[32]) {
  const fe25519 scalar = fe25519_from_bytes(scalar_bytes);
  fe25519 u = fe25519_from_bytes(point);
  u.v[3] &= 0x7fffffffffffffff;

  // After bit 254: m = P, n = 2 P.
  const fe25519 one = {{1, 0, 0, 0}};
  ProjectiveX m = {u, one};
  ProjectiveX n = ladder_double<F>(fe25519_add(u, one), fe25519_sub(u, one));
  std::uint64_t previous = 1;

  // n is always the point doubled last, m the sum.
  for (int i = 253; i >= 3; --i) {
    const std::uint64_t bit = (scalar.v[i / 64] >> (i % 64)) & 1;
    const std::uint64_t double_m = constant_time_mask_w(bit ^ previous);
    previous = bit;
    const fe25519 sm = fe25519_add(m.x, m.z), dm = fe25519_sub(m.x, m.z);
    const fe25519 sn = fe25519_add(n.x, n.z), dn = fe25519_sub(n.x, n.z);
    const fe25519 dm_sn = F::mul(dm, sn), dn_sm = F::mul(dn, sm);
    m = {F::sqr(fe25519_add(dm_sn, dn_sm)), F::mul(u, F::sqr(fe25519_sub(dm_sn, dn_sm)))};
    n = ladder_double<F>(fe25519_select(double_m, sm, sn), fe25519_select(double_m, dm, dn));
  }

  // The multiple of bits 254 to 3 is m when bit 3 is set, else n.
  const std::uint64_t take_m = constant_time_mask_w(previous);
  ProjectiveX r = {fe25519_select(take_m, m.x, n.x), fe25519_select(take_m, m.z, n.z)};
  for (int i = 0; i < 3; ++i) {
    r = ladder_double<F>(fe25519_add(r.x, r.z), fe25519_sub(r.x, r.z));
  }
  fe25519_to_bytes(out, F::mul_canonical(r.x, fe25519_inv(r.z)));
}

}  // namespace qiz::lc::curve25519
