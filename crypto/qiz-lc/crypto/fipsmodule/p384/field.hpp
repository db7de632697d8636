// Inline field arithmetic modulo p = 2^384 - 2^128 - 2^96 + 2^32 - 1 on six
// words in Montgomery form, shared by every routine of the P-384 code. As
// -p^-1 = 2^32 + 1 (mod 2^64), a reduction step's quotient digit is
// w + (w << 32). Corrections are masked selects. A Montgomery reduction ends
// with one of two corrections: the `_alt` one (the schoolbook products, the
// conversion out of Montgomery form) or the plain one (the Karatsuba
// products); the plain one and the conversion into Montgomery form share
// the subtraction of an estimated multiple of p.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"

namespace qiz::lc::p384 {

struct Felem {
  std::uint64_t v[6];
};

struct Wide {
  std::uint64_t v[12];
};

inline Felem load(const std::uint64_t a[6]) { return {{a[0], a[1], a[2], a[3], a[4], a[5]}}; }

inline void store(std::uint64_t out[6], const Felem& a) {
  for (int i = 0; i < 6; ++i) {
    out[i] = a.v[i];
  }
}

// mask ? a : b, word by word.
inline Felem select(std::uint64_t mask, const Felem& a, const Felem& b) {
  Felem out;
  for (int i = 0; i < 6; ++i) {
    out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
  }
  return out;
}

inline std::uint64_t is_zero_mask(const Felem& a) {
  return constant_time_is_zero_w(a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4] | a.v[5]);
}

// (carry 2^384 + a) - m when that is not negative, else a.
inline Felem subtract_if_not_below(const Felem& a, std::uint64_t carry, const std::uint64_t m[6]) {
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    d.v[i] = sbb(a.v[i], m[i], borrow);
  }
  sbb(carry, 0, borrow);
  return select(constant_time_mask_w(borrow), a, d);
}

inline Felem felem_add(const Felem& a, const Felem& b) {
  Felem s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    s.v[i] = adc(a.v[i], b.v[i], carry);
  }
  return subtract_if_not_below(s, carry, kP);
}

inline Felem felem_sub(const Felem& a, const Felem& b) {
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    d.v[i] = sbb(a.v[i], b.v[i], borrow);
  }
  const std::uint64_t mask = constant_time_mask_w(borrow);
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    d.v[i] = adc(d.v[i], kP[i] & mask, carry);
  }
  return d;
}

// (p & mask) - a with mask set for non-zero a: 0 and p give 0.
inline Felem felem_neg(const Felem& a) {
  const std::uint64_t mask = ~is_zero_mask(a);
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    d.v[i] = sbb(kP[i] & mask, a.v[i], borrow);
  }
  return d;
}

// A value below 2^385 as six words and a carry word (0 or 1): what the
// reduction passes leave before the correction.
struct Unreduced {
  Felem value;
  std::uint64_t carry;
};

// q (2^384 - p) = q 2^128 + q 2^96 - q 2^32 + q in four words, formed with
// shifts, adds and subtractions only.
struct MultipleOfR {
  std::uint64_t v[4];
};

inline MultipleOfR times_two_384_less_p(std::uint64_t q) {
  MultipleOfR k;
  std::uint64_t carry = 0;
  k.v[0] = q;
  k.v[1] = q << 32;
  k.v[2] = adc(q, q >> 32, carry);
  k.v[3] = carry;
  std::uint64_t borrow = 0;
  k.v[0] = sbb(k.v[0], q << 32, borrow);
  k.v[1] = sbb(k.v[1], q >> 32, borrow);
  k.v[2] = sbb(k.v[2], 0, borrow);
  k.v[3] = sbb(k.v[3], 0, borrow);
  return k;
}

// The six passes of a Montgomery reduction and the high half added: each
// pass (t + q p) / 2^64 with q = t0 (2^32 + 1), below p + (2^384 - p) 2^-64
// and so below 2^384. As q p = q 2^384 - q (2^384 - p) and the low word of
// q (2^384 - p) is t0 itself, a pass subtracts that multiple's upper three
// words from the words above t0 and puts q, less the borrow, on top. After
// the passes t = (w_lo + Q p) / 2^384 <= p, so the sum with the high half,
// congruent to w R^-1, is at most p + 2^384 - 1, and below 2p when w < p R.
inline Unreduced montgomery_passes(const Wide& w) {
  std::uint64_t t[6] = {w.v[0], w.v[1], w.v[2], w.v[3], w.v[4], w.v[5]};
  for (int step = 0; step < 6; ++step) {
    const std::uint64_t q = t[0] + (t[0] << 32);
    const MultipleOfR k = times_two_384_less_p(q);
    std::uint64_t borrow = 0;
    t[0] = sbb(t[1], k.v[1], borrow);
    t[1] = sbb(t[2], k.v[2], borrow);
    t[2] = sbb(t[3], k.v[3], borrow);
    t[3] = sbb(t[4], 0, borrow);
    t[4] = sbb(t[5], 0, borrow);
    t[5] = q - borrow;
  }
  Unreduced sum;
  sum.carry = 0;
  for (int i = 0; i < 6; ++i) {
    sum.value.v[i] = adc(t[i], w.v[6 + i], sum.carry);
  }
  return sum;
}

// `_alt` correction of v = carry 2^384 + value: add 2^384 - p (which is
// also R mod p); when the sum reaches 2^384 (v >= p) the result is the sum
// less 2^384, that is v - p, else v. Fully reduced for v < 2p; below 2^384
// for v < 2^384 + p.
inline Felem alt_correction(const Unreduced& v) {
  Felem sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    sum.v[i] = adc(v.value.v[i], p384_felem_one[i], carry);
  }
  return select(~constant_time_is_zero_w(v.carry + carry), sum, v.value);
}

// top 2^384 + value - q p for a quotient estimate q that leaves it in
// [-p, p), fully reduced: q p = q 2^384 - q (2^384 - p), so add
// q (2^384 - p) and take q from the top word, which is then 0 or all ones;
// add p once under that mask. No multiplication.
inline Felem subtract_estimated_multiple(const Felem& value, std::uint64_t top, std::uint64_t q) {
  const MultipleOfR k = times_two_384_less_p(q);
  Felem d;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    d.v[i] = adc(value.v[i], k.v[i], carry);
  }
  d.v[4] = adc(value.v[4], 0, carry);
  d.v[5] = adc(value.v[5], 0, carry);
  // The top word of the difference: 0, or all ones when it is negative.
  const std::uint64_t mask = constant_time_mask_w((top + carry - q) >> 63);
  carry = 0;
  for (int i = 0; i < 6; ++i) {
    d.v[i] = adc(d.v[i], kP[i] & mask, carry);
  }
  return d;
}

// Plain correction of v = carry 2^384 + value: q = carry + 1. For v below
// 2^385 the quotient floor(v / p) is carry or carry + 1 (2^385 - 2p =
// 2 (2^384 - p) < p), so v - q p lies in [-p, p) and the result is fully
// reduced for every v.
inline Felem plain_correction(const Unreduced& v) { return subtract_estimated_multiple(v.value, v.carry, v.carry + 1); }

// w R^-1 mod p with each correction: below 2^384 for any w, below p for
// w < p R.
inline Felem montgomery_reduce_alt(const Wide& w) { return alt_correction(montgomery_passes(w)); }
inline Felem montgomery_reduce_plain(const Wide& w) { return plain_correction(montgomery_passes(w)); }

// Schoolbook products on the 64 x 64-bit multiplier.
inline Wide schoolbook_mul(const Felem& a, const Felem& b) {
  Wide out{};
  for (int i = 0; i < 6; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 6; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * b.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 6] = carry;
  }
  return out;
}

// The fifteen cross products doubled, plus the six squares.
inline Wide schoolbook_sqr(const Felem& a) {
  Wide out{};
  for (int i = 0; i < 5; ++i) {
    std::uint64_t carry = 0;
    for (int j = i + 1; j < 6; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * a.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 6] = carry;
  }
  std::uint64_t top = 0;
  for (int i = 0; i < 12; ++i) {
    const std::uint64_t next = out.v[i] >> 63;
    out.v[i] = (out.v[i] << 1) | top;
    top = next;
  }
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    const crypto_dword_t square = static_cast<crypto_dword_t>(a.v[i]) * a.v[i];
    out.v[2 * i] = adc(out.v[2 * i], static_cast<std::uint64_t>(square), carry);
    out.v[2 * i + 1] = adc(out.v[2 * i + 1], static_cast<std::uint64_t>(square >> 64), carry);
  }
  return out;
}

// The field products of the portable code and of the `_alt` twins, with
// the `_alt` correction.
struct SchoolbookField {
  static Felem mul(const Felem& a, const Felem& b) { return montgomery_reduce_alt(schoolbook_mul(a, b)); }
  static Felem sqr(const Felem& a) { return montgomery_reduce_alt(schoolbook_sqr(a)); }
};

}  // namespace qiz::lc::p384
