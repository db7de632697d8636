// Constant-time inversion modulo p by divsteps (Bernstein and Yang, with
// delta starting at 1/2, kept doubled as an odd integer): 885 steps bring
// any 384-bit input to f = +-1. f and g are signed seven-word values; their
// cofactors u and v are residues modulo p with f = u a / S and g = v a / S,
// S = 2^768, so u ends as +-2^768 / a, the Montgomery form of the inverse.
#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

namespace {

constexpr int kDivsteps = 885;

struct Signed7 {
  std::uint64_t v[7];
};

Signed7 signed_select(std::uint64_t mask, const Signed7& a, const Signed7& b) {
  Signed7 out;
  for (int i = 0; i < 7; ++i) {
    out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
  }
  return out;
}

Signed7 signed_neg(const Signed7& a) {
  Signed7 out;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 7; ++i) {
    out.v[i] = sbb(0, a.v[i], borrow);
  }
  return out;
}

// (g + (f & mask)) / 2, exact for the even sums the divstep forms.
Signed7 signed_add_half(const Signed7& g, const Signed7& f, std::uint64_t mask) {
  Signed7 s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 7; ++i) {
    s.v[i] = adc(g.v[i], f.v[i] & mask, carry);
  }
  for (int i = 0; i < 6; ++i) {
    s.v[i] = (s.v[i] >> 1) | (s.v[i + 1] << 63);
  }
  s.v[6] = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.v[6]) >> 1);
  return s;
}

// a / 2 mod p: add p when a is odd, then shift the seven-word value right.
Felem felem_half(const Felem& a) {
  const std::uint64_t mask = constant_time_mask_w(a.v[0] & 1);
  Felem s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    s.v[i] = adc(a.v[i], kP[i] & mask, carry);
  }
  for (int i = 0; i < 5; ++i) {
    s.v[i] = (s.v[i] >> 1) | (s.v[i + 1] << 63);
  }
  s.v[5] = (s.v[5] >> 1) | (carry << 63);
  return s;
}

}  // namespace

void p384_felem_mont_inv(std::uint64_t out[6], const std::uint64_t a[6]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  Signed7 f = {{kP[0], kP[1], kP[2], kP[3], kP[4], kP[5], 0}};
  Signed7 g = {{reduced.v[0], reduced.v[1], reduced.v[2], reduced.v[3], reduced.v[4], reduced.v[5], 0}};
  Felem u{};
  Felem v = load(kRSquared);
  std::uint64_t delta = 1;  // two's complement, doubled
  for (int step = 0; step < kDivsteps; ++step) {
    const std::uint64_t odd = constant_time_mask_w(g.v[0] & 1);
    const std::uint64_t swap = odd & ~constant_time_msb_w(delta - 1);
    // On a swap: (f, g, u, v, delta) = (g, -f, v, -u, -delta).
    const Signed7 f_before = f;
    f = signed_select(swap, g, f);
    g = signed_select(swap, signed_neg(f_before), g);
    const Felem u_before = u;
    u = select(swap, v, u);
    v = select(swap, felem_neg(u_before), v);
    delta = constant_time_select_w(swap, 0 - delta, delta) + 2;
    // g odd: (g + f) / 2, else g / 2; the same on the cofactors.
    g = signed_add_half(g, f, odd);
    v = felem_half(felem_add(v, select(odd, u, Felem{})));
  }
  const std::uint64_t negative = constant_time_msb_w(f.v[6]);
  store(out, select(negative, felem_neg(u), u));
}

}  // namespace qiz::lc::p384
