// Constant-time inversion modulo an odd prime p by divsteps (Bernstein and
// Yang, "Fast constant-time gcd computation and modular inversion", with
// delta starting at 1/2, kept doubled as an odd integer), shared by the
// curve fields. The steps run in batches of 59: a batch decides its steps
// from the low words of f and g alone, on single machine words, and collects
// them in one 2 x 2 matrix M of entries at most 2^59 in magnitude; only then
// does M touch the full values: (f, g) exactly, divided by 2^59, and their
// cofactors (u, v) modulo p as the field sees fit.
//
// Field supplies Elem (an array v of kWords words), kWords, the modulus
// kModulus, and
//   combine(a, x, b, y): an Elem congruent to (a x + b y) K modulo p, for a
//     constant K of the field's choice and any x, y combine returns;
//   finish(u, negate): -u or u (by the mask), fully reduced.
// With f = p and g = a at the start and v = s, the result after kBatches
// batches is s a^-1 (2^59 K)^kBatches mod p; a = 0 gives 0.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"

namespace qiz::lc::ec {

inline constexpr int kDivstepsPerBatch = 59;

// 2^59 times the transition of one batch: 2^59 (f', g') = (u f + v g, q f + r g).
struct DivstepMatrix {
  std::int64_t u, v, q, r;
};

// All ones when x is negative.
inline std::uint64_t sign_mask(std::int64_t x) { return static_cast<std::uint64_t>(x >> 63); }

// |x| and the sign mask of x.
inline std::uint64_t magnitude(std::int64_t x, std::uint64_t sign) {
  return (static_cast<std::uint64_t>(x) ^ sign) - sign;
}

// One batch on the low words f and g; delta2 (2 delta) carries over.
inline DivstepMatrix divstep_batch(std::int64_t& delta2, std::uint64_t f, std::uint64_t g) {
  std::uint64_t u = 1, v = 0, q = 0, r = 1;
  std::uint64_t d = static_cast<std::uint64_t>(delta2);
  for (int i = 0; i < kDivstepsPerBatch; ++i) {
    const std::uint64_t g_odd = 0 - (g & 1);
    const std::uint64_t swap = sign_mask(-static_cast<std::int64_t>(d)) & g_odd;
    const std::uint64_t old_g = g, old_q = q, old_r = r;
    // g += f (or -f on a swap) when g is odd, likewise for its row; on a
    // swap f takes the old g.
    g += ((f ^ swap) - swap) & g_odd;
    q += ((u ^ swap) - swap) & g_odd;
    r += ((v ^ swap) - swap) & g_odd;
    f ^= (f ^ old_g) & swap;
    u ^= (u ^ old_q) & swap;
    v ^= (v ^ old_r) & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
    d = ((d ^ swap) - swap) + 2;
  }
  delta2 = static_cast<std::int64_t>(d);
  return {static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
          static_cast<std::int64_t>(r)};
}

// A signed value in kWords words of two's complement.
template <int kWords>
struct SignedWords {
  std::uint64_t v[kWords];
};

// x m modulo 2^(64 kWords): the product with |m|, complemented under the
// sign of m with the +1 of the negation folded into the carry.
template <int kWords>
SignedWords<kWords> mul_signed(const SignedWords<kWords>& x, std::int64_t m) {
  const std::uint64_t sign = sign_mask(m);
  const std::uint64_t size = magnitude(m, sign);
  SignedWords<kWords> out;
  std::uint64_t high = 0;
  for (int i = 0; i < kWords; ++i) {
    const crypto_dword_t t = static_cast<crypto_dword_t>(x.v[i]) * size + high;
    out.v[i] = static_cast<std::uint64_t>(t);
    high = static_cast<std::uint64_t>(t >> 64);
  }
  std::uint64_t carry = sign & 1;
  for (int i = 0; i < kWords; ++i) {
    out.v[i] = adc(out.v[i] ^ sign, 0, carry);
  }
  return out;
}

// a x + b y modulo 2^(64 kWords).
template <int kWords>
SignedWords<kWords> combination(std::int64_t a, const SignedWords<kWords>& x, std::int64_t b,
                                const SignedWords<kWords>& y) {
  const SignedWords<kWords> ax = mul_signed(x, a), by = mul_signed(y, b);
  SignedWords<kWords> sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < kWords; ++i) {
    sum.v[i] = adc(ax.v[i], by.v[i], carry);
  }
  return sum;
}

// (a x + b y) / 2^59 for the exact multiples of 2^59 a batch leaves.
template <int kWords>
SignedWords<kWords> combination_over_batch(std::int64_t a, const SignedWords<kWords>& x, std::int64_t b,
                                           const SignedWords<kWords>& y) {
  const SignedWords<kWords> sum = combination(a, x, b, y);
  SignedWords<kWords> out;
  for (int i = 0; i + 1 < kWords; ++i) {
    out.v[i] = (sum.v[i] >> kDivstepsPerBatch) | (sum.v[i + 1] << (64 - kDivstepsPerBatch));
  }
  out.v[kWords - 1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(sum.v[kWords - 1]) >> kDivstepsPerBatch);
  return out;
}

// a x + b y exactly, one word wider than the field elements x and y (any
// values below 2^(64 kWords)): its magnitude stays below 2^(64 kWords + 60).
template <int kWords, typename Elem>
SignedWords<kWords + 1> widened_combination(std::int64_t a, const Elem& x, std::int64_t b, const Elem& y) {
  SignedWords<kWords + 1> wide_x{}, wide_y{};
  for (int i = 0; i < kWords; ++i) {
    wide_x.v[i] = x.v[i];
    wide_y.v[i] = y.v[i];
  }
  return combination(a, wide_x, b, wide_y);
}

// (t + 2^61 p) / 2^64 modulo p for |t| < 2^(64 kWords + 60), a prime p above
// 2^(64 kWords - 1) and k0 = -p^-1 mod 2^64: the added multiple of p makes
// the value non-negative, one Montgomery word step divides it by 2^64, and p
// is subtracted once when the quotient reaches 2^(64 kWords). The result is
// below 2^(64 kWords), not necessarily below p.
template <int kWords>
SignedWords<kWords> montgomery_word_step(const SignedWords<kWords + 1>& t, const std::uint64_t p[kWords],
                                         std::uint64_t k0) {
  // s = t + 2^61 p, non-negative and below 2^(64 kWords + 62).
  std::uint64_t s[kWords + 1];
  std::uint64_t carry = 0;
  s[0] = adc(t.v[0], p[0] << 61, carry);
  for (int i = 1; i < kWords; ++i) {
    s[i] = adc(t.v[i], (p[i] << 61) | (p[i - 1] >> 3), carry);
  }
  s[kWords] = adc(t.v[kWords], p[kWords - 1] >> 3, carry);
  // (s + m p) / 2^64 with m making the low word vanish; the quotient is
  // below 2^(64 kWords + 1), its word kWords the final carry.
  const std::uint64_t m = s[0] * k0;
  SignedWords<kWords> quotient;
  std::uint64_t high = 0;
  carry = 0;
  for (int i = 0; i < kWords; ++i) {
    const crypto_dword_t product = static_cast<crypto_dword_t>(m) * p[i] + high;
    const std::uint64_t word = adc(s[i], static_cast<std::uint64_t>(product), carry);
    high = static_cast<std::uint64_t>(product >> 64);
    if (i > 0) {
      quotient.v[i - 1] = word;
    }
  }
  quotient.v[kWords - 1] = adc(s[kWords], high, carry);
  SignedWords<kWords> less;
  std::uint64_t borrow = 0;
  for (int i = 0; i < kWords; ++i) {
    less.v[i] = sbb(quotient.v[i], p[i], borrow);
  }
  const std::uint64_t reached = 0 - carry;
  for (int i = 0; i < kWords; ++i) {
    quotient.v[i] = constant_time_select_w(reached, less.v[i], quotient.v[i]);
  }
  return quotient;
}

// s a^-1 (2^59 K)^kBatches mod p for a below p (see above).
template <typename Field, int kBatches>
typename Field::Elem divstep_inverse(const typename Field::Elem& a, const typename Field::Elem& s) {
  using Elem = typename Field::Elem;
  constexpr int n = Field::kWords;
  SignedWords<n + 1> f{}, g{};
  for (int i = 0; i < n; ++i) {
    f.v[i] = Field::kModulus[i];
    g.v[i] = a.v[i];
  }
  Elem u{};
  Elem v = s;
  std::int64_t delta2 = 1;
  for (int batch = 0; batch + 1 < kBatches; ++batch) {
    const DivstepMatrix m = divstep_batch(delta2, f.v[0], g.v[0]);
    const SignedWords<n + 1> f_next = combination_over_batch(m.u, f, m.v, g);
    g = combination_over_batch(m.q, f, m.r, g);
    f = f_next;
    const Elem u_next = Field::combine(m.u, u, m.v, v);
    v = Field::combine(m.q, u, m.r, v);
    u = u_next;
  }
  // The last batch leaves f = +-1 (p for a = 0, where u stays 0), so the low
  // word of 2^59 f = u f + v g carries its sign.
  const DivstepMatrix m = divstep_batch(delta2, f.v[0], g.v[0]);
  const std::uint64_t f_low = static_cast<std::uint64_t>(m.u) * f.v[0] + static_cast<std::uint64_t>(m.v) * g.v[0];
  return Field::finish(Field::combine(m.u, u, m.v, v), sign_mask(static_cast<std::int64_t>(f_low)));
}

}  // namespace qiz::lc::ec
