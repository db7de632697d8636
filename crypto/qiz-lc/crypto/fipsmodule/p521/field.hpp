// Inline field arithmetic modulo the Mersenne prime p = 2^521 - 1 on nine
// words of plain residues, shared by every routine of the P-521 code. As
// 2^521 = 1 (mod p), a reduction folds the bits from 2^521 up onto the low
// 521 bits, l + h, and one more addition of 1 tells whether that sum
// reaches p. Corrections are masked selects or borrow chains.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"

namespace qiz::lc::p521 {


inline constexpr std::uint64_t kTopMask = 0x1ff;

struct Felem {
  std::uint64_t v[9];
};

struct Wide {
  std::uint64_t v[18];
};

inline Felem load(const std::uint64_t a[9]) {
  Felem out;
  for (int i = 0; i < 9; ++i) {
    out.v[i] = a[i];
  }
  return out;
}

inline void store(std::uint64_t out[9], const Felem& a) {
  for (int i = 0; i < 9; ++i) {
    out[i] = a.v[i];
  }
}

// mask ? a : b, word by word.
inline Felem select(std::uint64_t mask, const Felem& a, const Felem& b) {
  Felem out;
  for (int i = 0; i < 9; ++i) {
    out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
  }
  return out;
}

inline std::uint64_t or_words(const Felem& a) {
  std::uint64_t any = 0;
  for (int i = 0; i < 9; ++i) {
    any |= a.v[i];
  }
  return any;
}

inline std::uint64_t is_zero_mask(const Felem& a) { return constant_time_is_zero_w(or_words(a)); }

// (l + h) mod p for l, h with l + h < 2^522 - 1: s = l + h + 1 reaches
// 2^521 exactly when l + h >= p, and then s - 2^521 is the result, else s - 1.
inline Felem fold(const Felem& l, const Felem& h) {
  Felem s;
  std::uint64_t carry = 1;
  for (int i = 0; i < 9; ++i) {
    s.v[i] = adc(l.v[i], h.v[i], carry);
  }
  std::uint64_t borrow = 1 ^ (s.v[8] >> 9);
  for (int i = 0; i < 9; ++i) {
    s.v[i] = sbb(s.v[i], 0, borrow);
  }
  s.v[8] &= kTopMask;
  return s;
}

// The low 521 bits and the small rest above them, of a value below 2^576.
inline Felem low_bits(const Felem& a) {
  Felem l = a;
  l.v[8] &= kTopMask;
  return l;
}

inline Felem high_bits(const Felem& a) { return {{a.v[8] >> 9}}; }

inline Felem felem_reduce(const Felem& a) { return fold(low_bits(a), high_bits(a)); }

inline Felem felem_add(const Felem& a, const Felem& b) { return fold(a, b); }

// A negative difference is taken 2^576 - 1 higher, which is p higher in
// the low 521 bits.
inline Felem felem_sub(const Felem& a, const Felem& b) {
  Felem d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 9; ++i) {
    d.v[i] = sbb(a.v[i], b.v[i], borrow);
  }
  std::uint64_t again = borrow;
  for (int i = 0; i < 9; ++i) {
    d.v[i] = sbb(d.v[i], 0, again);
  }
  d.v[8] &= kTopMask;
  return d;
}

// p - a by complement for 0 < a <= p; 0 stays 0.
inline Felem felem_neg(const Felem& a) {
  const std::uint64_t mask = ~is_zero_mask(a);
  Felem out;
  for (int i = 0; i < 8; ++i) {
    out.v[i] = a.v[i] ^ mask;
  }
  out.v[8] = a.v[8] ^ (mask & kTopMask);
  return out;
}

// c a + k (p - b) mod p for small c and k, with p - b the 521-bit
// complement of b: the sum stays below (c + k) 2^521, one fold reduces it.
inline Felem felem_combine(std::uint64_t c, const Felem& a, std::uint64_t k, const Felem& b) {
  Felem sum;
  std::uint64_t carry = 0;
  for (int i = 0; i < 9; ++i) {
    const std::uint64_t complement = b.v[i] ^ kP[i];
    const crypto_dword_t s =
        static_cast<crypto_dword_t>(a.v[i]) * c + static_cast<crypto_dword_t>(complement) * k + carry;
    sum.v[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return felem_reduce(sum);
}

// A product below 2^1042 as l = its low 521 bits plus h = the rest.
inline Felem reduce_product(const Wide& w) {
  Felem l, h;
  for (int i = 0; i < 9; ++i) {
    l.v[i] = w.v[i];
    h.v[i] = (w.v[8 + i] >> 9) | (w.v[9 + i] << 55);
  }
  l.v[8] &= kTopMask;
  return fold(l, h);
}

// Schoolbook products on the 64 x 64-bit multiplier.
inline Wide schoolbook_mul(const Felem& a, const Felem& b) {
  Wide out{};
  for (int i = 0; i < 9; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 9; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * b.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 9] = carry;
  }
  return out;
}

// The 36 cross products doubled, plus the nine squares.
inline Wide schoolbook_sqr(const Felem& a) {
  Wide out{};
  for (int i = 0; i < 8; ++i) {
    std::uint64_t carry = 0;
    for (int j = i + 1; j < 9; ++j) {
      const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * a.v[j] + out.v[i + j] + carry;
      out.v[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.v[i + 9] = carry;
  }
  std::uint64_t top = 0;
  for (int i = 0; i < 18; ++i) {
    const std::uint64_t next = out.v[i] >> 63;
    out.v[i] = (out.v[i] << 1) | top;
    top = next;
  }
  std::uint64_t carry = 0;
  for (int i = 0; i < 9; ++i) {
    const crypto_dword_t square = static_cast<crypto_dword_t>(a.v[i]) * a.v[i];
    out.v[2 * i] = adc(out.v[2 * i], static_cast<std::uint64_t>(square), carry);
    out.v[2 * i + 1] = adc(out.v[2 * i + 1], static_cast<std::uint64_t>(square >> 64), carry);
  }
  return out;
}

// The field products of the portable code and of the `_alt` twins.
struct SchoolbookField {
  static Felem mul(const Felem& a, const Felem& b) { return reduce_product(schoolbook_mul(a, b)); }
  static Felem sqr(const Felem& a) { return reduce_product(schoolbook_sqr(a)); }
};

}  // namespace qiz::lc::p521
