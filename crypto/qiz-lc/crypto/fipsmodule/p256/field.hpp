// Inline field arithmetic modulo p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on four
// words in Montgomery form, shared by every routine of the P-256 code. As
// -p^-1 = 1 (mod 2^64), a reduction step's multiplier is the lowest word
// itself and m p is added with shifts only. Corrections are masked selects.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p256/internal.hpp"

namespace qiz::lc::p256 {


// Four words and eight words, least significant first: the shapes the
// four-word product kernels work on.
using Felem = curve25519::fe25519;
using Wide = curve25519::Wide;

inline Felem load(const std::uint64_t a[4]) { return {{a[0], a[1], a[2], a[3]}}; }

inline void store(std::uint64_t out[4], const Felem& a) {
  for (int i = 0; i < 4; ++i) {
    out[i] = a.v[i];
  }
}

// mask ? a : b, word by word.
inline Felem select(std::uint64_t mask, const Felem& a, const Felem& b) {
  Felem out;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
  }
  return out;
}

inline std::uint64_t is_zero_mask(const Felem& a) {
  return constant_time_is_zero_w(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

// (carry 2^256 + a) - m when that is not negative, else a; for values below 2m.
inline Felem subtract_if_not_below(const Felem& a, std::uint64_t carry, const std::uint64_t m[4]) {
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    d.v[i] = sbb(a.v[i], m[i], borrow);
  }
  sbb(carry, 0, borrow);
  return select(constant_time_mask_w(borrow), a, d);
}

inline Felem felem_add(const Felem& a, const Felem& b) {
  Felem s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    s.v[i] = adc(a.v[i], b.v[i], carry);
  }
  return subtract_if_not_below(s, carry, kP);
}

inline Felem felem_sub(const Felem& a, const Felem& b) {
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    d.v[i] = sbb(a.v[i], b.v[i], borrow);
  }
  const std::uint64_t mask = constant_time_mask_w(borrow);
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    d.v[i] = adc(d.v[i], kP[i] & mask, carry);
  }
  return d;
}

inline Felem felem_neg(const Felem& a) { return felem_sub(Felem{}, a); }

// a / 2: add p when a is odd, then shift the five-word value right by one.
inline Felem felem_half(const Felem& a) {
  const std::uint64_t mask = constant_time_mask_w(a.v[0] & 1);
  Felem s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    s.v[i] = adc(a.v[i], kP[i] & mask, carry);
  }
  for (int i = 0; i < 3; ++i) {
    s.v[i] = (s.v[i] >> 1) | (s.v[i + 1] << 63);
  }
  s.v[3] = (s.v[3] >> 1) | (carry << 63);
  return s;
}

// w R^-1 mod p for w < p R: four reduction steps on the low half, each
// (t + m p) / 2^64 with m = t0 formed from shifts, then the high half added
// and p subtracted once if needed.
inline Felem montgomery_reduce(const Wide& w) {
  std::uint64_t t[4] = {w.v[0], w.v[1], w.v[2], w.v[3]};
  for (int step = 0; step < 4; ++step) {
    const std::uint64_t m = t[0];
    // m (2^64 - 2^32 + 1) as two words.
    std::uint64_t borrow = 0;
    const std::uint64_t top_lo = sbb(m, m << 32, borrow);
    const std::uint64_t top_hi = m - (m >> 32) - borrow;
    std::uint64_t carry = 0;
    t[0] = adc(t[1], m << 32, carry);
    t[1] = adc(t[2], m >> 32, carry);
    t[2] = adc(t[3], top_lo, carry);
    t[3] = top_hi + carry;
  }
  Felem sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    sum.v[i] = adc(t[i], w.v[4 + i], carry);
  }
  return subtract_if_not_below(sum, carry, kP);
}

// Schoolbook products on the 64 x 64-bit multiplier.
inline Wide schoolbook_mul(const Felem& a, const Felem& b) {
  Wide out{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * b.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 4] = carry;
  }
  return out;
}

// The six cross products doubled, plus the four squares.
inline Wide schoolbook_sqr(const Felem& a) {
  Wide out{};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t carry = 0;
    for (int j = i + 1; j < 4; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * a.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 4] = carry;
  }
  std::uint64_t top = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t next = out.v[i] >> 63;
    out.v[i] = (out.v[i] << 1) | top;
    top = next;
  }
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const crypto_dword_t square = static_cast<crypto_dword_t>(a.v[i]) * a.v[i];
    out.v[2 * i] = adc(out.v[2 * i], static_cast<std::uint64_t>(square), carry);
    out.v[2 * i + 1] = adc(out.v[2 * i + 1], static_cast<std::uint64_t>(square >> 64), carry);
  }
  return out;
}

// The field products of the portable code and of the `_alt` twin.
struct SchoolbookField {
  static Felem mul(const Felem& a, const Felem& b) { return montgomery_reduce(schoolbook_mul(a, b)); }
  static Felem sqr(const Felem& a) { return montgomery_reduce(schoolbook_sqr(a)); }
};

}  // namespace qiz::lc::p256
