// The three-word accumulator of the column-wise (product-scanning) products.
#pragma once

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

// A three-word column accumulator (top:low) += a * b. The low two words as
// one double word keep compilers to an add/adc pair per product, where
// separate word carries make them spill the product.
struct Column {
  crypto_dword_t low = 0;
  BN_ULONG top = 0;

  void add(BN_ULONG a, BN_ULONG b) { add_wide(static_cast<crypto_dword_t>(a) * b); }

  void add_wide(crypto_dword_t t) {
    low += t;
    top += static_cast<BN_ULONG>(low < t);
  }

  void add_word(BN_ULONG w) { add_wide(w); }

  // Adds twice other's value: the cross products of a square are summed
  // once and doubled, not added twice each.
  void add_twice(const Column& other) {
    add_wide(other.low << 1);
    top += (other.top << 1) | static_cast<BN_ULONG>(other.low >> 127);
  }

  // Emits the finished low word and shifts the accumulator down.
  BN_ULONG take() {
    const auto out = static_cast<BN_ULONG>(low);
    low = (low >> 64) | (static_cast<crypto_dword_t>(top) << 64);
    top = 0;
    return out;
  }
};

}  // namespace qiz::lc::bn
