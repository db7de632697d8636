// The Montgomery product at the curves' widths, 2 to 9 words: one copy per
// width, so the column loops unroll, the accumulator stays in registers and
// the final subtraction is inline. Time depends only on the width.
#include <array>
#include <cstring>
#include <utility>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// Calls f(std::integral_constant<std::size_t, i>) for i = 0 .. K - 1 in
// order, so every column's bounds are constants.
template <typename F, std::size_t... I>
inline void each_column(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

// Column i of a b for the square: each cross product once, doubled, and the
// square term on even columns.
template <std::size_t N, std::size_t i>
inline void add_square_column(Column& column, const BN_ULONG* a) {
  Column cross;
#pragma GCC unroll 16
  for (std::size_t j = i < N ? 0 : i - N + 1; 2 * j < i; ++j) {
    cross.add(a[j], a[i - j]);
  }
  column.add_twice(cross);
  if constexpr (i % 2 == 0) {
    column.add(a[i / 2], a[i / 2]);
  }
}

template <std::size_t N, std::size_t i>
inline void add_product_column(Column& column, const BN_ULONG* a, const BN_ULONG* b) {
#pragma GCC unroll 16
  for (std::size_t j = i < N ? 0 : i - N + 1; j <= i && j < N; ++j) {
    column.add(a[j], b[i - j]);
  }
}

// r = a b 2^(-64 N) mod np, column by column as in mont_shapes::mul_columns.
// Column i >= N last reads a and b at index i - N + 1 and up, so its word
// goes straight into r even when r is a or b: no other array holds the
// unreduced value.
template <std::size_t N, bool kSquare>
void small_mont_product(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                        BN_ULONG n0) {
  // The quotient words follow from the secret operands. Optimised builds
  // keep them in registers; where the array is in memory it is cleared
  // before returning, with stores the compiler must keep.
  std::array<BN_ULONG, N> q;
  Column column;
  each_column(
      [&](auto column_index) {
        constexpr std::size_t i = column_index;
        if constexpr (kSquare) {
          add_square_column<N, i>(column, a);
        } else {
          add_product_column<N, i>(column, a, b);
        }
#pragma GCC unroll 16
        for (std::size_t j = i < N ? 0 : i - N + 1; j < i && j < N; ++j) {
          column.add(q[j], np[i - j]);
        }
        if constexpr (i < N) {
          // q np[0] + low clears the column's low word; its high word carries on.
          const BN_ULONG low = column.take();
          q[i] = low * n0;
          const crypto_dword_t cleared = static_cast<crypto_dword_t>(q[i]) * np[0] + low;
          column.add_word(static_cast<BN_ULONG>(cleared >> 64));
        } else {
          r[i - N] = column.take();
        }
      },
      std::make_index_sequence<2 * N - 1>{});
  r[N - 1] = column.take();
  const BN_ULONG carry = column.take();
  // The value carry 2^(64 N) + r is below 2 np: np comes off unless it is
  // below np, i.e. no carry and r - np borrows.
  BN_ULONG borrow = 0;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < N; ++i) {
    sbb(r[i], np[i], borrow);
  }
  const BN_ULONG subtract = ~(carry - borrow);
  borrow = 0;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < N; ++i) {
    r[i] = sbb(r[i], np[i] & subtract, borrow);
  }
  std::memset(q.data(), 0, sizeof q);
  __asm__ __volatile__("" : : "r"(q.data()) : "memory");
}

using SmallMontFn = void (*)(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, const BN_ULONG*,
                             BN_ULONG);

template <bool kSquare, std::size_t... Widths>
constexpr auto small_mont_table(std::index_sequence<Widths...>) {
  return std::array<SmallMontFn, sizeof...(Widths)>{&small_mont_product<Widths + 2, kSquare>...};
}

// Entry num - 2 handles num words.
constexpr auto kSmallMontProduct =
    small_mont_table<false>(std::make_index_sequence<BN_SMALL_MAX_WORDS - 1>{});
constexpr auto kSmallMontSquare =
    small_mont_table<true>(std::make_index_sequence<BN_SMALL_MAX_WORDS - 1>{});

}  // namespace

void bn_mul_mont_small_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                             const BN_ULONG* np, BN_ULONG n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 2 && num <= BN_SMALL_MAX_WORDS);
  // Pointer equality, not value equality, selects the square.
  (a == b ? kSmallMontSquare : kSmallMontProduct)[num - 2](r, a, b, np, n0);
}

}  // namespace qiz::lc::bn
