// Inversion by divsteps (Bernstein and Yang, "Fast constant-time gcd
// computation and modular inversion", with delta starting at 1/2): 590 steps,
// enough for any input below 2^256, as 10 batches of 59. Each batch decides
// its steps from the low 64 bits of f and g alone, collects them in one 2 x 2
// matrix of entries below 2^59 in magnitude, and applies it to the full
// values: (f, g) exactly, divided by 2^59, and the cofactors (u, v) modulo p.
// v starts at 2^-590, which pays for the 590 halvings up front.
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace qiz::lc::curve25519 {
namespace {

constexpr int kBatches = 10;
constexpr int kStepsPerBatch = 59;

// 2^-590 mod p.
constexpr fe25519 kInverseOfTwoTo590 = {
    {0xa0f99e2375022099, 0xa8c68f3f1d132595, 0x6c6c893805ac5242, 0x276508b241770615}};

// A signed value in five words of two's complement, enough for f, g and
// their products with matrix entries.
struct Signed320 {
  std::uint64_t v[5];
};

// 2^59 * (f_new, g_new) = (u * f + v * g, q * f + r * g).
struct Transition {
  std::int64_t u, v, q, r;
};

// All ones when the signed value is negative.
std::uint64_t sign_mask(std::int64_t x) { return static_cast<std::uint64_t>(x >> 63); }

// 59 divsteps on the low words; delta is kept doubled (an odd integer).
Transition divsteps(std::int64_t& delta2, std::uint64_t f, std::uint64_t g) {
  std::uint64_t u = 1, v = 0, q = 0, r = 1;
  std::uint64_t d = static_cast<std::uint64_t>(delta2);
  for (int i = 0; i < kStepsPerBatch; ++i) {
    const std::uint64_t g_odd = 0 - (g & 1);
    const std::uint64_t swap = sign_mask(-static_cast<std::int64_t>(d)) & g_odd;
    const std::uint64_t old_g = g, old_q = q, old_r = r;
    // g += f (or -f on a swap) when g is odd, likewise for its row.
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

// x * m modulo 2^320.
Signed320 mul_signed(const Signed320& x, std::int64_t m) {
  const std::uint64_t sign = sign_mask(m);
  const std::uint64_t magnitude = (static_cast<std::uint64_t>(m) ^ sign) - sign;
  Signed320 out;
  std::uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    const crypto_dword_t t = static_cast<crypto_dword_t>(x.v[i]) * magnitude + carry;
    out.v[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  carry = sign & 1;
  for (int i = 0; i < 5; ++i) {
    out.v[i] = adc(out.v[i] ^ sign, 0, carry);
  }
  return out;
}

// (a * x + b * y) / 2^59, exact.
Signed320 combine_exact(std::int64_t a, const Signed320& x, std::int64_t b, const Signed320& y) {
  const Signed320 ax = mul_signed(x, a), by = mul_signed(y, b);
  Signed320 sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    sum.v[i] = adc(ax.v[i], by.v[i], carry);
  }
  Signed320 out;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = (sum.v[i] >> kStepsPerBatch) | (sum.v[i + 1] << (64 - kStepsPerBatch));
  }
  out.v[4] = static_cast<std::uint64_t>(static_cast<std::int64_t>(sum.v[4]) >> kStepsPerBatch);
  return out;
}

// m as a field element.
fe25519 to_field(std::int64_t m) {
  const std::uint64_t sign = sign_mask(m);
  const std::uint64_t magnitude = (static_cast<std::uint64_t>(m) ^ sign) - sign;
  const fe25519 positive = {{magnitude, 0, 0, 0}};
  const fe25519 negative = {{kFieldPrime.v[0] - magnitude, kFieldPrime.v[1], kFieldPrime.v[2], kFieldPrime.v[3]}};
  return fe25519_select(sign, negative, positive);
}

// a * x + b * y modulo p.
fe25519 combine_mod_p(std::int64_t a, const fe25519& x, std::int64_t b, const fe25519& y) {
  return fe25519_add(PortableField::mul(to_field(a), x), PortableField::mul(to_field(b), y));
}

}  // namespace

fe25519 fe25519_inv(const fe25519& a) {
  const fe25519 reduced = fe25519_canonical(a);
  Signed320 f = {{kFieldPrime.v[0], kFieldPrime.v[1], kFieldPrime.v[2], kFieldPrime.v[3], 0}};
  Signed320 g = {{reduced.v[0], reduced.v[1], reduced.v[2], reduced.v[3], 0}};
  fe25519 u = {{0, 0, 0, 0}};
  fe25519 v = kInverseOfTwoTo590;
  std::int64_t delta2 = 1;
  for (int batch = 0; batch < kBatches; ++batch) {
    const Transition t = divsteps(delta2, f.v[0], g.v[0]);
    const Signed320 f_next = combine_exact(t.u, f, t.v, g);
    g = combine_exact(t.q, f, t.r, g);
    f = f_next;
    const fe25519 u_next = combine_mod_p(t.u, u, t.v, v);
    v = combine_mod_p(t.q, u, t.r, v);
    u = u_next;
  }
  // f is now +1 or -1 (p itself for a = 0, where u stayed 0).
  const fe25519 result = fe25519_canonical(u);
  const fe25519 negated = fe25519_canonical(fe25519_sub(fe25519{{0, 0, 0, 0}}, result));
  const std::uint64_t negative = sign_mask(static_cast<std::int64_t>(f.v[4]));
  return fe25519_select(negative, negated, result);
}

}  // namespace qiz::lc::curve25519
