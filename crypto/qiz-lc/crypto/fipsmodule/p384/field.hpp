// Inline field arithmetic modulo p = 2^384 - 2^128 - 2^96 + 2^32 - 1 on six
// words in Montgomery form, shared by every routine of the P-384 code. As
// -p^-1 = 2^32 + 1 (mod 2^64), a reduction step's quotient digit is
// w + (w << 32). Corrections are masked selects.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"

namespace qiz::lc::p384 {


// R^2 mod p.
inline constexpr std::uint64_t kRSquared[6] = {0xfffffffe00000001, 0x0000000200000000, 0xfffffffe00000000,
                                               0x0000000200000000, 0x0000000000000001, 0};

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

// w R^-1 mod p: six steps, each (t + q p) / 2^64 with q = t0 (2^32 + 1),
// which stays below 2^384 as p > 2^384 - 2^320; then the high half is added
// and p subtracted when the sum is at least p. Below 2^384 for any w, below
// p for w < p R.
inline Felem montgomery_reduce(const Wide& w) {
  std::uint64_t t[6] = {w.v[0], w.v[1], w.v[2], w.v[3], w.v[4], w.v[5]};
  for (int step = 0; step < 6; ++step) {
    const std::uint64_t q = t[0] + (t[0] << 32);
    std::uint64_t carry = static_cast<std::uint64_t>((static_cast<crypto_dword_t>(q) * kP[0] + t[0]) >> 64);
    for (int i = 1; i < 6; ++i) {
      const crypto_dword_t s = static_cast<crypto_dword_t>(q) * kP[i] + t[i] + carry;
      t[i - 1] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    t[5] = carry;
  }
  Felem sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    sum.v[i] = adc(t[i], w.v[6 + i], carry);
  }
  return subtract_if_not_below(sum, carry, kP);
}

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

// The field products of the portable code and of the `_alt` twins.
struct SchoolbookField {
  static Felem mul(const Felem& a, const Felem& b) { return montgomery_reduce(schoolbook_mul(a, b)); }
  static Felem sqr(const Felem& a) { return montgomery_reduce(schoolbook_sqr(a)); }
};

}  // namespace qiz::lc::p384
