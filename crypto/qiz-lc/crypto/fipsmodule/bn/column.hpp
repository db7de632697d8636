// The three-word accumulator of the column-wise (product-scanning) products.
#pragma once

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

// A three-word column accumulator (c2:c1:c0) += times * a * b.
struct Column {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;

  void add(BN_ULONG a, BN_ULONG b) { add_wide(static_cast<crypto_dword_t>(a) * b); }

  // A product's high word is at most 2^64 - 2, so adding the carry to it
  // cannot wrap; plain word carries compile to add-with-carry chains.
  void add_wide(crypto_dword_t t) {
    const auto lo = static_cast<BN_ULONG>(t);
    auto hi = static_cast<BN_ULONG>(t >> 64);
    c0 += lo;
    hi += c0 < lo;
    c1 += hi;
    c2 += c1 < hi;
  }

  // Emits the finished low word and shifts the accumulator down.
  BN_ULONG take() {
    const BN_ULONG out = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return out;
  }
};

}  // namespace qiz::lc::bn
