// ML-KEM byte encodings (FIPS 203 ByteEncode_d / ByteDecode_d, values packed
// least significant bit first): keys in 12 bits, ciphertexts compressed to
// d = 4, 5, 10 or 11 bits, messages in 1 bit. Encoders take canonical
// polynomials (callers reduce first); none can fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

inline constexpr std::size_t kPolyBytes = 384;
inline constexpr std::size_t kMessageBytes = 32;

// ByteEncode12.
void mlkem_poly_tobytes(std::uint8_t out[kPolyBytes], const Poly* a);
// ByteDecode12, keeping the raw 12-bit values (up to 4095).
void mlkem_poly_frombytes(Poly* r, const std::uint8_t in[kPolyBytes]);
#if defined(__aarch64__)
void mlkem_tobytes_vector(std::uint8_t out[kPolyBytes], const Poly* a);
#endif

// ByteEncode_d(Compress_d(a)) into 32·d bytes, and its inverse; d is 4, 5,
// 10 or 11.
template <int D>
void mlkem_poly_compress(std::uint8_t* out, const Poly* a);
template <int D>
void mlkem_poly_decompress(Poly* r, const std::uint8_t* in);

// Decompress_1(ByteDecode_1(msg)), branch-free in the message bits.
void mlkem_poly_frommsg(Poly* r, const std::uint8_t msg[kMessageBytes]);
// ByteEncode_1(Compress_1(a)).
void mlkem_poly_tomsg(std::uint8_t msg[kMessageBytes], const Poly* a);

extern template void mlkem_poly_compress<4>(std::uint8_t*, const Poly*);
extern template void mlkem_poly_compress<5>(std::uint8_t*, const Poly*);
extern template void mlkem_poly_compress<10>(std::uint8_t*, const Poly*);
extern template void mlkem_poly_compress<11>(std::uint8_t*, const Poly*);
extern template void mlkem_poly_decompress<4>(Poly*, const std::uint8_t*);
extern template void mlkem_poly_decompress<5>(Poly*, const std::uint8_t*);
extern template void mlkem_poly_decompress<10>(Poly*, const std::uint8_t*);
extern template void mlkem_poly_decompress<11>(Poly*, const std::uint8_t*);

}  // namespace qiz::lc::mlkem
