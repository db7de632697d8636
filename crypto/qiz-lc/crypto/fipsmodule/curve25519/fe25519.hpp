// Arithmetic in GF(2^255 - 19) on four 64-bit words, least significant first.
// Values inside a routine stay loose (any four-word value congruent to the
// element); fe25519_canonical reduces fully. Every operation runs in constant
// time: carries and corrections are masks, never branches.
//
// Bounds each operation relies on (one correction suffices in add and sub
// because of them):
//   add(a, b), sub(a, b): b (for add, either operand) below 2^255 + 2^134;
//   mul, sqr: any loose inputs, output below 2^255 + 2^134;
//   mul_small_add(a, c, b), c < 2^17: output below 2^255 + 2^23.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"

namespace qiz::lc::curve25519 {

struct fe25519 {
  std::uint64_t v[4];
};

// A full product of two field elements, least significant word first.
struct Wide {
  std::uint64_t v[8];
};

inline constexpr fe25519 kFieldPrime = {
    {0xffffffffffffffed, 0xffffffffffffffff, 0xffffffffffffffff, 0x7fffffffffffffff}};

inline fe25519 fe25519_from_bytes(const std::uint8_t in[32]) {
  fe25519 out;
  for (int w = 0; w < 4; ++w) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) {
      word = (word << 8) | in[8 * w + b];
    }
    out.v[w] = word;
  }
  return out;
}

inline void fe25519_to_bytes(std::uint8_t out[32], const fe25519& a) {
  for (int i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(a.v[i / 8] >> (8 * (i % 8)));
  }
}

// out = a + b over four words; returns the carry out of 2^256.
inline std::uint64_t add4(fe25519& out, const fe25519& a, const fe25519& b) {
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = adc(a.v[i], b.v[i], carry);
  }
  return carry;
}

// a += small (below 2^64) with the carry run through every word; the callers'
// bounds keep the sum below 2^256.
inline void add_small(fe25519& a, std::uint64_t small) {
  std::uint64_t carry = 0;
  a.v[0] = adc(a.v[0], small, carry);
  for (int i = 1; i < 4; ++i) {
    a.v[i] = adc(a.v[i], 0, carry);
  }
}

// mask ? a : b, word by word; the mask is hidden from the optimiser once.
[[gnu::always_inline]] inline fe25519 fe25519_select(std::uint64_t mask, const fe25519& a, const fe25519& b) {
  mask = value_barrier_w(mask);
  fe25519 out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.v[i] = b.v[i] ^ ((a.v[i] ^ b.v[i]) & mask);
  }
  return out;
}

[[gnu::always_inline]] inline fe25519 fe25519_add(const fe25519& a, const fe25519& b) {
  fe25519 out;
  const std::uint64_t carry = add4(out, a, b);
  add_small(out, 38 & constant_time_mask_w(carry));
  return out;
}

[[gnu::always_inline]] inline fe25519 fe25519_sub(const fe25519& a, const fe25519& b) {
  fe25519 out;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = sbb(a.v[i], b.v[i], borrow);
  }
  const std::uint64_t correction = 38 & constant_time_mask_w(borrow);
  borrow = 0;
  out.v[0] = sbb(out.v[0], correction, borrow);
  for (int i = 1; i < 4; ++i) {
    out.v[i] = sbb(out.v[i], 0, borrow);
  }
  return out;
}

// Folds the bits from 255 upwards of the five-word value (low, top) back in
// with 19 (2^255 = 19 mod p).
[[gnu::always_inline]] inline fe25519 fold_top(fe25519 low, std::uint64_t top) {
  const std::uint64_t q = (top << 1) | (low.v[3] >> 63);
  low.v[3] &= 0x7fffffffffffffff;
  add_small(low, 19 * q);
  return low;
}

// The 512-bit value folded: low + 38 * high, then the bits from 255 upwards
// with 19. The four products by 38 (formed by `times38`) are independent;
// their low and high halves go in by two carry chains.
template <crypto_dword_t (*times38)(std::uint64_t)>
[[gnu::always_inline]] inline fe25519 fold_wide(const Wide& w) {
  crypto_dword_t p[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = times38(w.v[4 + i]);
  }
  fe25519 low;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    low.v[i] = adc(w.v[i], static_cast<std::uint64_t>(p[i]), carry);
  }
  std::uint64_t top = static_cast<std::uint64_t>(p[3] >> 64) + carry;
  carry = 0;
  for (int i = 1; i < 4; ++i) {
    low.v[i] = adc(low.v[i], static_cast<std::uint64_t>(p[i - 1] >> 64), carry);
  }
  return fold_top(low, top + carry);
}

inline fe25519 fe25519_canonical(fe25519 a) {
  const std::uint64_t q = a.v[3] >> 63;
  a.v[3] |= std::uint64_t{1} << 63;
  const fe25519 nineteen = {{19 * (q + 1), 0, 0, 0}};
  const std::uint64_t carry = add4(a, a, nineteen);
  std::uint64_t borrow = 0;
  const std::uint64_t correction = 19 & ~constant_time_mask_w(carry);
  a.v[0] = sbb(a.v[0], correction, borrow);
  for (int i = 1; i < 4; ++i) {
    a.v[i] = sbb(a.v[i], 0, borrow);
  }
  a.v[3] &= 0x7fffffffffffffff;
  return a;
}

// p - a for a fully reduced a, and 0 for 0.
inline fe25519 fe25519_neg(const fe25519& a) {
  fe25519 out;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = sbb(kFieldPrime.v[i], a.v[i], borrow);
  }
  const std::uint64_t zero = constant_time_is_zero_w(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
  return fe25519_select(zero, a, out);
}

inline fe25519 fe25519_mul_small_add(const fe25519& a, std::uint64_t c, const fe25519& b) {
  fe25519 low;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const crypto_dword_t t = static_cast<crypto_dword_t>(a.v[i]) * c + b.v[i] + carry;
    low.v[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  return fold_top(low, carry);
}

// The field operations over a product kernel: a type with static
// `Wide mul(const fe25519&, const fe25519&)` and `Wide sqr(const fe25519&)`
// forming full 512-bit products, and `crypto_dword_t times38(std::uint64_t)`
// for the fold. Twins of a routine differ only in the kernel.
template <typename Kernel>
struct Field {
  // Inlined: a call per product costs more than the folds' carries.
  [[gnu::always_inline]] static fe25519 mul(const fe25519& a, const fe25519& b) {
    return fold_wide<Kernel::times38>(Kernel::mul(a, b));
  }
  [[gnu::always_inline]] static fe25519 sqr(const fe25519& a) { return fold_wide<Kernel::times38>(Kernel::sqr(a)); }
  // A product fully reduced, for values leaving a routine.
  static fe25519 mul_canonical(const fe25519& a, const fe25519& b) { return fe25519_canonical(mul(a, b)); }
  // a^(2^n), n >= 1, fully reduced; the squarings in between stay loose.
  static fe25519 sqr_n(fe25519 a, int n) {
    for (int i = 0; i < n; ++i) {
      a = sqr(a);
    }
    return fe25519_canonical(a);
  }
};

// Schoolbook products on the 64 x 64 -> 128-bit multiplier: sixteen partial
// products for a multiplication, ten for a square. Inlined into the fold: out
// of line, the eight words of the product go through memory.
struct SchoolbookKernel {
  static crypto_dword_t times38(std::uint64_t h) { return static_cast<crypto_dword_t>(h) * 38; }

  // n words of a times the word b, as n + 1 words (high halves of the
  // products never carry out).
  template <int n>
  static void mul_word(std::uint64_t out[n + 1], const std::uint64_t a[n], std::uint64_t b) {
    crypto_dword_t p[n];
    for (int j = 0; j < n; ++j) {
      p[j] = static_cast<crypto_dword_t>(a[j]) * b;
    }
    std::uint64_t carry = 0;
    out[0] = static_cast<std::uint64_t>(p[0]);
    for (int j = 1; j < n; ++j) {
      out[j] = adc(static_cast<std::uint64_t>(p[j - 1] >> 64), static_cast<std::uint64_t>(p[j]), carry);
    }
    out[n] = static_cast<std::uint64_t>(p[n - 1] >> 64) + carry;
  }

  // out[at ..] += a times the word b; out[at + n] is still zero.
  template <int n>
  static void mul_word_add(std::uint64_t* out, const std::uint64_t a[n], std::uint64_t b) {
    std::uint64_t row[n + 1];
    mul_word<n>(row, a, b);
    std::uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      out[j] = adc(out[j], row[j], carry);
    }
    out[n] = row[n] + carry;
  }

  [[gnu::always_inline]] static Wide mul(const fe25519& a, const fe25519& b) {
    Wide out;
    mul_word<4>(out.v, a.v, b.v[0]);
    for (int i = 1; i < 4; ++i) {
      mul_word_add<4>(out.v + i, a.v, b.v[i]);
    }
    return out;
  }

  [[gnu::always_inline]] static Wide sqr(const fe25519& a) {
    // The six cross products once, doubled by a shift, then the four squares.
    Wide cross;
    cross.v[0] = 0;
    mul_word<3>(cross.v + 1, a.v + 1, a.v[0]);
    mul_word_add<2>(cross.v + 3, a.v + 2, a.v[1]);
    mul_word_add<1>(cross.v + 5, a.v + 3, a.v[2]);
    cross.v[7] = 0;
    Wide out;
    std::uint64_t shifted_out = 0;
    for (int i = 0; i < 8; ++i) {
      out.v[i] = (cross.v[i] << 1) | shifted_out;
      shifted_out = cross.v[i] >> 63;
    }
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const crypto_dword_t square = static_cast<crypto_dword_t>(a.v[i]) * a.v[i];
      out.v[2 * i] = adc(out.v[2 * i], static_cast<std::uint64_t>(square), carry);
      out.v[2 * i + 1] = adc(out.v[2 * i + 1], static_cast<std::uint64_t>(square >> 64), carry);
    }
    return out;
  }
};

using PortableField = Field<SchoolbookKernel>;

// a^-1 mod p, 0 for a = 0 mod p; any loose a; fully reduced output.
fe25519 fe25519_inv(const fe25519& a);

}  // namespace qiz::lc::curve25519
