// Constant-time building blocks: masks (all ones or zero) made without
// branches, selections by mask, and add/subtract with carry on 64-bit words.
//
// Marking a value derived from secrets as public: in a build for constant-time
// validation (QIZ_LC_CONSTANT_TIME_VALIDATION, run under valgrind's memcheck
// with secrets marked undefined) declassify tells memcheck the bytes are
// defined; otherwise it does nothing. Only results that are public by design,
// such as whether a tag matched, are declassified.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#if defined(QIZ_LC_CONSTANT_TIME_VALIDATION)
#include <valgrind/memcheck.h>
#endif

#include "crypto/qiz-lc/crypto/assert.hpp"

namespace qiz::lc {

inline void declassify(const void* bytes, std::size_t len) {
#if defined(QIZ_LC_CONSTANT_TIME_VALIDATION)
  VALGRIND_MAKE_MEM_DEFINED(bytes, len);
#else
  (void)bytes;
  (void)len;
#endif
}

// The value itself, declassified: for conditions that may be branched on.
template <typename T>
inline T constant_time_declassify_int(T value) {
  declassify(&value, sizeof value);
  return value;
}

using crypto_word_t = std::uint64_t;
__extension__ typedef unsigned __int128 crypto_dword_t;

// Hides a value from the optimiser so that mask arithmetic is not turned
// back into a branch.
inline crypto_word_t value_barrier_w(crypto_word_t a) {
  __asm__("" : "+r"(a) : /* no inputs */);
  return a;
}

// All ones when the top bit of a is set, else zero.
inline crypto_word_t constant_time_msb_w(crypto_word_t a) { return 0u - (a >> 63); }

// All ones for bit 1, zero for bit 0.
inline crypto_word_t constant_time_mask_w(crypto_word_t bit) { return 0u - value_barrier_w(bit); }

inline crypto_word_t constant_time_is_zero_w(crypto_word_t a) {
  return constant_time_msb_w(~a & (a - 1));
}

inline crypto_word_t constant_time_eq_w(crypto_word_t a, crypto_word_t b) {
  return constant_time_is_zero_w(a ^ b);
}

inline crypto_word_t constant_time_lt_w(crypto_word_t a, crypto_word_t b) {
  return constant_time_msb_w(a ^ ((a ^ b) | ((a - b) ^ a)));
}

// mask ? a : b
inline crypto_word_t constant_time_select_w(crypto_word_t mask, crypto_word_t a, crypto_word_t b) {
  mask = value_barrier_w(mask);
  return (mask & a) | (~mask & b);
}

inline int constant_time_select_int(crypto_word_t mask, int a, int b) {
  return static_cast<int>(constant_time_select_w(mask, static_cast<crypto_word_t>(a),
                                                 static_cast<crypto_word_t>(b)));
}

// x + y + carry; carry in and out are 0 or 1.
inline std::uint64_t CRYPTO_addc_u64(std::uint64_t x, std::uint64_t y, std::uint64_t carry,
                                     std::uint64_t* out_carry) {
  QIZ_LC_ASSERT(constant_time_declassify_int(carry <= 1));
  const crypto_dword_t sum = static_cast<crypto_dword_t>(x) + y + carry;
  *out_carry = static_cast<std::uint64_t>(sum >> 64);
  return static_cast<std::uint64_t>(sum);
}

// x - y - borrow; borrow in and out are 0 or 1.
inline std::uint64_t CRYPTO_subc_u64(std::uint64_t x, std::uint64_t y, std::uint64_t borrow,
                                     std::uint64_t* out_borrow) {
  QIZ_LC_ASSERT(constant_time_declassify_int(borrow <= 1));
  const crypto_dword_t difference = static_cast<crypto_dword_t>(x) - y - borrow;
  *out_borrow = static_cast<std::uint64_t>(difference >> 64) & 1;
  return static_cast<std::uint64_t>(difference);
}

// The same for the fields' inner loops, whose carry and borrow stay 0 or 1 by
// construction: no assertion, and on x86-64 the compiler's carry intrinsics
// keep the chain in the flags register.
inline std::uint64_t adc(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
#if defined(__x86_64__)
  unsigned long long sum;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
  return sum;
#else
  const crypto_dword_t sum = static_cast<crypto_dword_t>(a) + b + carry;
  carry = static_cast<std::uint64_t>(sum >> 64);
  return static_cast<std::uint64_t>(sum);
#endif
}

inline std::uint64_t sbb(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
#if defined(__x86_64__)
  unsigned long long difference;
  borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &difference);
  return difference;
#else
  const crypto_dword_t difference = static_cast<crypto_dword_t>(a) - b - borrow;
  borrow = static_cast<std::uint64_t>(difference >> 64) & 1;
  return static_cast<std::uint64_t>(difference);
#endif
}

}  // namespace qiz::lc
