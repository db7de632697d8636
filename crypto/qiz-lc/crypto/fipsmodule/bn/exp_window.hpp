// The sliding-window walk over a public exponent, shared by the number and
// the small word-array exponentiations.
#pragma once

#include "crypto/qiz-lc/crypto/assert.hpp"

namespace qiz::lc::bn {

// Window width in bits for an exponent of this many bits.
inline int exp_window_bits(int bits) {
  if (bits > 671) {
    return 6;
  }
  if (bits > 239) {
    return 5;
  }
  if (bits > 79) {
    return 4;
  }
  if (bits > 23) {
    return 3;
  }
  return 1;
}

// Walks bits - 1 down to 0 (bits >= 1, the top bit set) with r starting as
// one: square() squares r, and take(i) multiplies r by the odd power
// table[i] = base^(2 i + 1), or sets r to it when r is still one
// (first = true). Each step returns false on failure.
template <typename BitAt, typename Square, typename Take>
bool exp_sliding_window(int bits, int window, BitAt bit_at, Square square, Take take) {
  bool r_is_one = true;
  int start = bits - 1;
  while (true) {
    if (!bit_at(start)) {
      if (!r_is_one && !square()) {
        return false;
      }
      if (start == 0) {
        break;
      }
      --start;
      continue;
    }
    // The window runs from start down to its lowest set bit, at most
    // window bits and not below bit 0, so its value is odd.
    int value = 1;
    int length = 0;
    for (int i = 1; i < window && start - i >= 0; ++i) {
      if (bit_at(start - i)) {
        value = (value << (i - length)) | 1;
        length = i;
      }
    }
    QIZ_LC_ASSERT(value < (1 << window));
    if (!r_is_one) {
      for (int i = 0; i <= length; ++i) {
        if (!square()) {
          return false;
        }
      }
    }
    if (!take(value >> 1, r_is_one)) {
      return false;
    }
    r_is_one = false;
    if (start == length) {
      break;
    }
    start -= length + 1;
  }
  QIZ_LC_ASSERT(!r_is_one);
  return true;
}

}  // namespace qiz::lc::bn
