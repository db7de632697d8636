// Packing 256 fields of Bits bits, little-endian and least significant bits
// first, through a 64-bit accumulator: every byte is written or read exactly
// once, in order.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

// field(c) gives the value to store for coefficient c; bits above Bits are
// dropped.
template <int Bits, typename Field>
void pack_fields(std::uint8_t* out, const Poly& p, Field field) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  std::uint64_t pending = 0;
  int pending_bits = 0;
  for (const std::int32_t c : p.coeffs) {
    pending |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(field(c))) & kMask) << pending_bits;
    pending_bits += Bits;
    for (; pending_bits >= 8; pending_bits -= 8, pending >>= 8) {
      *out++ = static_cast<std::uint8_t>(pending);
    }
  }
}

// coefficient(v) maps a stored field value to the coefficient.
template <int Bits, typename Coefficient>
void unpack_fields(Poly& p, const std::uint8_t* in, Coefficient coefficient) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  std::uint64_t pending = 0;
  int pending_bits = 0;
  for (std::int32_t& c : p.coeffs) {
    for (; pending_bits < Bits; pending_bits += 8) {
      pending |= static_cast<std::uint64_t>(*in++) << pending_bits;
    }
    c = coefficient(static_cast<std::int32_t>(pending & kMask));
    pending >>= Bits;
    pending_bits -= Bits;
  }
}

}  // namespace qiz::lc::mldsa
