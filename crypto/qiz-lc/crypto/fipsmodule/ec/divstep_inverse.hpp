// Constant-time inversion modulo an odd prime p by divsteps (Bernstein and
// Yang, "Fast constant-time gcd computation and modular inversion", with
// delta starting at 1/2, kept doubled as an odd integer), shared by the
// curve fields. The steps run in batches of 59: a batch decides its steps
// from the low words of f and g alone, in rounds of 20, 20 and 19 steps on
// one packed word per row, and collects them in one 2 x 2 matrix M of
// entries at most 2^59 in magnitude; only then does M touch the full
// values: (f, g) exactly, divided by 2^59, and their cofactors (u, v)
// modulo p as the field sees fit.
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

// One divstep on the packed words of a round (below), with z = -(delta +
// 1/2): the sign bit of z is the mask for delta > 0, and z moves to ~z - 1
// on a swap, z - 1 otherwise.
inline void packed_divstep(std::uint64_t& z, std::uint64_t& f, std::uint64_t& g) {
  const std::uint64_t positive = sign_mask(static_cast<std::int64_t>(z));
  const std::uint64_t g_odd = 0 - (g & 1);
  const std::uint64_t swap = positive & g_odd;
  // g += -f (delta > 0) or f when g is odd, value and coefficients alike;
  // on a swap f takes the old g.
  const std::uint64_t minus_f = (f ^ positive) - positive;
  const std::uint64_t sum = g + (minus_f & g_odd);
  f ^= (f ^ g) & swap;
  z = (z ^ swap) - 1;
  g = static_cast<std::uint64_t>(static_cast<std::int64_t>(sum) >> 1);
}

inline constexpr int kValueBits = 20;
inline constexpr std::uint64_t kValueMask = (std::uint64_t{1} << kValueBits) - 1;

// kSteps (at most 20) divsteps from the low 20 bits f0 and g0 of f and g, on
// one word per row; delta2 (2 delta) carries over. After k steps a row with
// coefficients (a, b), 2^k times its value being a f + b g, is the word
//   x - a 2^(41-k) - b 2^(62-k),   x = (a f0 + b g0) / 2^k,
// where x is an integer congruent to the row's value modulo 2^(20-k) (so bit
// 0 of the word is the value's) with |x| < 2^20, as |a| + |b| <= 2^k. The
// g row's entries stay below 2^k for k >= 1 (reaching it would take both
// rows to be +-2^(k-1) times one unit vector, which the determinant 2^k
// rules out), and the f row's a reaches 2^k only as (2^k, 0). Hence each word, and g's
// sum before its halving, lies in (-2^63, 2^63), and every halving is exact.
// At the end, with s = 41 - kSteps, the words are x - a 2^s - b 2^(s+21)
// with x + 2^20 and -a + 2^20 in [0, 2^21): adding 2^20 makes bits s to
// s + 20 the field -a, and adding 2^20 + 2^(s+20) leaves -b from bit s + 21.
// Returns 2^kSteps times the round's transition.
template <int kSteps>
DivstepMatrix packed_round(std::int64_t& delta2, std::uint64_t f, std::uint64_t g) {
  static_assert(kSteps >= 1 && kSteps <= kValueBits);
  std::uint64_t z = static_cast<std::uint64_t>((-delta2 - 1) >> 1);
  std::uint64_t f_word = (f & kValueMask) - (std::uint64_t{1} << 41);
  std::uint64_t g_word = (g & kValueMask) - (std::uint64_t{1} << 62);
  for (int i = 0; i < kSteps; ++i) {
    packed_divstep(z, f_word, g_word);
  }
  delta2 = -2 * static_cast<std::int64_t>(z) - 1;
  constexpr int s = 41 - kSteps;
  constexpr std::uint64_t kLow = std::uint64_t{1} << 20;
  constexpr std::uint64_t kHigh = kLow + (std::uint64_t{1} << (s + 20));
  const auto a = [](std::uint64_t word) {
    return -(static_cast<std::int64_t>((word + kLow) << (43 - s)) >> 43);
  };
  const auto b = [](std::uint64_t word) { return -(static_cast<std::int64_t>(word + kHigh) >> (s + 21)); };
  return {a(f_word), b(f_word), a(g_word), b(g_word)};
}

// The low word of (a x + b y) / 2^20 for exact multiples of 2^20: its low 44
// bits are right when those of x and y are.
inline std::uint64_t low_word_after_round(std::int64_t a, std::uint64_t x, std::int64_t b, std::uint64_t y) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) * x + static_cast<std::uint64_t>(b) * y;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(sum) >> kValueBits);
}

// m n, entries exact: within 2^59 for the rounds' products here.
inline DivstepMatrix multiply(const DivstepMatrix& m, const DivstepMatrix& n) {
  return {m.u * n.u + m.v * n.q, m.u * n.v + m.v * n.r, m.q * n.u + m.r * n.q, m.q * n.v + m.r * n.r};
}

// One batch on the low words f and g; delta2 (2 delta) carries over. Its
// steps run in rounds of 20, 20 and 19 on packed words, each round started
// from the low bits its predecessor leaves.
inline DivstepMatrix divstep_batch(std::int64_t& delta2, std::uint64_t f, std::uint64_t g) {
  static_assert(20 + 20 + 19 == kDivstepsPerBatch);
  const DivstepMatrix first = packed_round<20>(delta2, f, g);
  const std::uint64_t f1 = low_word_after_round(first.u, f, first.v, g);
  const std::uint64_t g1 = low_word_after_round(first.q, f, first.r, g);
  const DivstepMatrix second = packed_round<20>(delta2, f1, g1);
  const std::uint64_t f2 = low_word_after_round(second.u, f1, second.v, g1);
  const std::uint64_t g2 = low_word_after_round(second.q, f1, second.r, g1);
  const DivstepMatrix third = packed_round<19>(delta2, f2, g2);
  return multiply(third, multiply(second, first));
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
