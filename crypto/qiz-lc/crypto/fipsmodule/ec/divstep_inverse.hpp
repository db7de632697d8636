// Constant-time inversion modulo an odd prime p by divsteps (Bernstein and
// Yang, with delta starting at 1/2, kept doubled as an odd integer), for the
// curve fields. f and g are signed values one word wider than the field;
// their cofactors u and v are residues modulo p with f = u a / S and
// g = v a / S, so after enough steps f = +-1 and u = +-S / a. With S = R^2
// that is the Montgomery form of the inverse of a Montgomery-form a.
//
// Field supplies Elem (an array v of kWords words), kWords, the modulus
// kModulus, and add, neg (0 stays 0), half (a / 2 mod p) and select
// (mask ? a : b) on fully reduced elements.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace qiz::lc::ec {

template <int kWords>
struct SignedWords {
  std::uint64_t v[kWords + 1];

  static SignedWords select(std::uint64_t mask, const SignedWords& a, const SignedWords& b) {
    SignedWords out;
    for (int i = 0; i <= kWords; ++i) {
      out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
    }
    return out;
  }

  SignedWords negated() const {
    SignedWords out;
    std::uint64_t borrow = 0;
    for (int i = 0; i <= kWords; ++i) {
      out.v[i] = sbb(0, v[i], borrow);
    }
    return out;
  }

  // (this + (f & mask)) / 2, exact for the even sums the divstep forms.
  SignedWords plus_half(const SignedWords& f, std::uint64_t mask) const {
    SignedWords s;
    std::uint64_t carry = 0;
    for (int i = 0; i <= kWords; ++i) {
      s.v[i] = adc(v[i], f.v[i] & mask, carry);
    }
    for (int i = 0; i < kWords; ++i) {
      s.v[i] = (s.v[i] >> 1) | (s.v[i + 1] << 63);
    }
    s.v[kWords] = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.v[kWords]) >> 1);
    return s;
  }
};

// +-s / a mod p after kSteps divsteps, for a below p and s = S mod p; 0 for
// a = 0. kSteps must bring every value below p to f = +-1.
template <typename Field, int kSteps>
typename Field::Elem divstep_inverse(const typename Field::Elem& a, const typename Field::Elem& s) {
  using Elem = typename Field::Elem;
  constexpr int n = Field::kWords;
  SignedWords<n> f{}, g{};
  for (int i = 0; i < n; ++i) {
    f.v[i] = Field::kModulus[i];
    g.v[i] = a.v[i];
  }
  Elem u{};
  Elem v = s;
  std::uint64_t delta = 1;  // two's complement, doubled
  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t odd = constant_time_mask_w(g.v[0] & 1);
    const std::uint64_t swap = odd & ~constant_time_msb_w(delta - 1);
    // On a swap: (f, g, u, v, delta) = (g, -f, v, -u, -delta).
    const SignedWords<n> f_before = f;
    f = SignedWords<n>::select(swap, g, f);
    g = SignedWords<n>::select(swap, f_before.negated(), g);
    const Elem u_before = u;
    u = Field::select(swap, v, u);
    v = Field::select(swap, Field::neg(u_before), v);
    delta = constant_time_select_w(swap, 0 - delta, delta) + 2;
    // g odd: (g + f) / 2, else g / 2; the same on the cofactors.
    g = g.plus_half(f, odd);
    v = Field::half(Field::add(v, Field::select(odd, u, Elem{})));
  }
  const std::uint64_t negative = constant_time_msb_w(f.v[n]);
  return Field::select(negative, Field::neg(u), u);
}

}  // namespace qiz::lc::ec
