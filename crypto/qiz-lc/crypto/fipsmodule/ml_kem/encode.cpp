// Packing d-bit values into bytes and back, and the conversions around it.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/compress.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/internal.hpp"

namespace qiz::lc::mlkem {

namespace {

// The low D bits of each value, least significant bit first, into 32·D bytes.
template <int D>
void byte_encode(std::uint8_t* out, const std::uint16_t values[kN]) {
  // No mask is applied to the values, so each must already be below 2^D; a higher bit would spill
  // into the next value. At most 7 bits wait in acc when a value of up to 12 bits joins, so 32
  // bits are enough. After 256 values the bit count is a multiple of 8 and nothing is left to
  // flush.
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint32_t{values[i]} << bits;
    for (bits += D; bits >= 8; bits -= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
    }
  }
}

template <int D>
void byte_decode(std::uint16_t values[kN], const std::uint8_t* in) {
  std::uint32_t acc = 0;
  int bits = 0;
  int i = 0;
  // With D = 12, bytes 0x34, 0x12 yield no value and then 0x234, leaving the 4 bits 0x1 for the
  // next one; with D = 1 each byte yields eight values.
  for (int b = 0; b < 32 * D; ++b) {
    acc |= std::uint32_t{in[b]} << bits;
    for (bits += 8; bits >= D; bits -= D) {
      values[i++] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
      acc >>= D;
    }
  }
}

template <int D, typename Convert>
void encode_converted(std::uint8_t* out, const Poly* a, Convert convert) {
  std::uint16_t values[kN];
  for (int i = 0; i < kN; ++i) {
    // The cast makes a negative coefficient a large one (-1 becomes 65535), so the polynomial must
    // be in [0, q) by now.
    values[i] = convert(static_cast<std::uint16_t>(a->coeffs[i]));
  }
  byte_encode<D>(out, values);
}

template <int D, typename Convert>
void decode_converted(Poly* r, const std::uint8_t* in, Convert convert) {
  std::uint16_t values[kN];
  byte_decode<D>(values, in);
  for (int i = 0; i < kN; ++i) {
    r->coeffs[i] = convert(values[i]);
  }
}

}  // namespace

void mlkem_poly_tobytes(std::uint8_t out[kPolyBytes], const Poly* a) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_tobytes_vector(out, a);
    return;
  }
#endif
  encode_converted<12>(out, a, [](std::uint16_t x) { return x; });
}

void mlkem_poly_frombytes(Poly* r, const std::uint8_t in[kPolyBytes]) {
  decode_converted<12>(r, in, [](std::uint16_t x) { return static_cast<std::int16_t>(x); });
}

template <int D>
void mlkem_poly_compress(std::uint8_t* out, const Poly* a) {
  // For D = 4, coefficient 1665 becomes 8, since 16·1665/3329 is just over 8.
  encode_converted<D>(out, a, compress<D>);
}

template <int D>
void mlkem_poly_decompress(Poly* r, const std::uint8_t* in) {
  decode_converted<D>(r, in, decompress<D>);
}

// The template bodies are visible only here, so another d needs a line here and an extern one in
// the header.
template void mlkem_poly_compress<4>(std::uint8_t*, const Poly*);
template void mlkem_poly_compress<5>(std::uint8_t*, const Poly*);
template void mlkem_poly_compress<10>(std::uint8_t*, const Poly*);
template void mlkem_poly_compress<11>(std::uint8_t*, const Poly*);
template void mlkem_poly_decompress<4>(Poly*, const std::uint8_t*);
template void mlkem_poly_decompress<5>(Poly*, const std::uint8_t*);
template void mlkem_poly_decompress<10>(Poly*, const std::uint8_t*);
template void mlkem_poly_decompress<11>(Poly*, const std::uint8_t*);

void mlkem_poly_frommsg(Poly* r, const std::uint8_t msg[kMessageBytes]) {
  for (int j = 0; j < kN / 8; ++j) {
    for (int b = 0; b < 8; ++b) {
      // The mask is 0 or -1, so the coefficient becomes 0 or 1665, the same as decompress<1>
      // gives.
      const auto mask = static_cast<std::int16_t>(-((msg[j] >> b) & 1));
      r->coeffs[8 * j + b] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void mlkem_poly_tomsg(std::uint8_t msg[kMessageBytes], const Poly* a) {
  // Coefficients 833 to 2496 give bit 1, the rest of [0, q) bit 0.
  encode_converted<1>(msg, a, compress<1>);
}

}  // namespace qiz::lc::mlkem
