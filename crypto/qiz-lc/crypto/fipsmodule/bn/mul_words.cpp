// Word-times-array kernels and the fully unrolled column-wise products, all
// in time that depends only on the lengths.
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

using Wide = crypto_dword_t;

// One step of a row: the low word out, the high word the next carry. The
// additions go word by word: a product's high word is at most 2^64 - 2, so
// neither carry wraps it, and compilers keep word carries in flags where
// double-word sums spill.
inline BN_ULONG mul_add_step(BN_ULONG a, BN_ULONG w, BN_ULONG addend, BN_ULONG* carry) {
  const Wide t = static_cast<Wide>(a) * w;
  auto low = static_cast<BN_ULONG>(t);
  auto high = static_cast<BN_ULONG>(t >> 64);
  low += addend;
  high += low < addend;
  low += *carry;
  high += low < *carry;
  *carry = high;
  return low;
}


template <std::size_t N>
void mul_comba(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) {
  Column column;
  // Fully unrolled, the accumulator stays in registers.
#pragma GCC unroll 24
  for (std::size_t k = 0; k < 2 * N - 1; ++k) {
    const std::size_t first = k < N ? 0 : k - N + 1;
#pragma GCC unroll 12
    for (std::size_t i = first; i <= k && i < N; ++i) {
      column.add(a[i], b[k - i]);
    }
    r[k] = column.take();
  }
  r[2 * N - 1] = column.take();
}

template <std::size_t N>
void sqr_comba(BN_ULONG* r, const BN_ULONG* a) {
  Column column;
#pragma GCC unroll 24
  for (std::size_t k = 0; k < 2 * N - 1; ++k) {
    const std::size_t first = k < N ? 0 : k - N + 1;
    Column cross;
#pragma GCC unroll 12
    for (std::size_t i = first; 2 * i < k; ++i) {
      cross.add(a[i], a[k - i]);
    }
    column.add_twice(cross);
    if (k % 2 == 0) {
      column.add(a[k / 2], a[k / 2]);
    }
    r[k] = column.take();
  }
  r[2 * N - 1] = column.take();
}

}  // namespace

BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w) {
  BN_ULONG carry = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    r[i] = mul_add_step(a[i], w, 0, &carry);
    r[i + 1] = mul_add_step(a[i + 1], w, 0, &carry);
    r[i + 2] = mul_add_step(a[i + 2], w, 0, &carry);
    r[i + 3] = mul_add_step(a[i + 3], w, 0, &carry);
  }
  for (; i < n; ++i) {
    r[i] = mul_add_step(a[i], w, 0, &carry);
  }
  return carry;
}

BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w) {
  BN_ULONG carry = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    r[i] = mul_add_step(a[i], w, r[i], &carry);
    r[i + 1] = mul_add_step(a[i + 1], w, r[i + 1], &carry);
    r[i + 2] = mul_add_step(a[i + 2], w, r[i + 2], &carry);
    r[i + 3] = mul_add_step(a[i + 3], w, r[i + 3], &carry);
  }
  for (; i < n; ++i) {
    r[i] = mul_add_step(a[i], w, r[i], &carry);
  }
  return carry;
}

void bn_sqr_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const Wide t = static_cast<Wide>(a[i]) * a[i];
    r[2 * i] = static_cast<BN_ULONG>(t);
    r[2 * i + 1] = static_cast<BN_ULONG>(t >> 64);
  }
}

void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) { mul_comba<8>(r, a, b); }
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a) { sqr_comba<8>(r, a); }
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a) { sqr_comba<4>(r, a); }
void bn_mul_comba12(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) { mul_comba<12>(r, a, b); }
void bn_sqr_comba12(BN_ULONG* r, const BN_ULONG* a) { sqr_comba<12>(r, a); }

}  // namespace qiz::lc::bn
