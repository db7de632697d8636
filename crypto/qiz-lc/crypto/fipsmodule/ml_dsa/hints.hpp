// The hint part of a signature: omega index bytes, rows one after another
// with indices increasing within a row and zeros after the last, then the
// running count after each row. Hints are public, so both directions may
// branch on them: signing declassifies each hint bit as it finds it.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

// FIPS 204 MakeHint on a0 = w0 - c*s2 + c*t0 and a1 = w1. Writes row i's
// indices after the count so far; false when they would exceed omega.
template <typename P>
bool append_hints(std::uint8_t* hints, unsigned& count, int row, const Poly& a0, const Poly& a1) {
  for (int n = 0; n < kN; ++n) {
    const std::int32_t a = a0.coeffs[n];
    // Bitwise, not short-circuit: only the answer may be branched on.
    const int hint =
        constant_time_declassify_int((a > P::kGamma2) | (a < -P::kGamma2) | ((a == -P::kGamma2) & (a1.coeffs[n] != 0)));
    if (hint) {
      if (count == P::kOmega) {
        return false;
      }
      hints[count++] = static_cast<std::uint8_t>(n);
    }
  }
  hints[P::kOmega + row] = static_cast<std::uint8_t>(count);
  return true;
}

// FIPS 204 HintBitUnpack of one row: false for a count beyond omega or
// below the previous row's, indices not strictly increasing within the row,
// or, after the last row, a non-zero unused index byte.
template <typename P>
bool unpack_hint_row(Poly& hint, const std::uint8_t* hints, int row) {
  const unsigned start = row == 0 ? 0 : hints[P::kOmega + row - 1];
  const unsigned end = hints[P::kOmega + row];
  if (end > P::kOmega || end < start) {
    return false;
  }
  std::memset(&hint, 0, sizeof hint);
  for (unsigned idx = start; idx < end; ++idx) {
    if (idx > start && hints[idx] <= hints[idx - 1]) {
      return false;
    }
    hint.coeffs[hints[idx]] = 1;
  }
  if (row == P::kK - 1) {
    for (unsigned idx = end; idx < P::kOmega; ++idx) {
      if (hints[idx] != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace qiz::lc::mldsa
