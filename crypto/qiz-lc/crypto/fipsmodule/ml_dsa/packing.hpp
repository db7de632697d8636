// FIPS 204's encodings of polynomials: fields packed little-endian, least
// significant bits first, coefficient 0 first. Decoders read exactly their
// encoding and check no ranges (callers do where FIPS 204 requires it); any
// bytes decode without overflow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

inline constexpr std::size_t kT1Bytes = 320;
inline constexpr std::size_t kT0Bytes = 416;

template <int Eta>
inline constexpr std::size_t kEtaBytes = Eta == 2 ? 96 : 128;

template <std::int32_t Gamma1>
inline constexpr std::size_t kZBytes = Gamma1 == kGamma1Low ? 576 : 640;

template <std::int32_t Gamma2>
inline constexpr std::size_t kW1Bytes = Gamma2 == kGamma2Low ? 192 : 128;

// t1: 10-bit fields.
void pack_t1(std::uint8_t out[kT1Bytes], const Poly& t1);
void unpack_t1(Poly& t1, const std::uint8_t in[kT1Bytes]);

// t0: 13-bit fields of 2^12 - t0.
void pack_t0(std::uint8_t out[kT0Bytes], const Poly& t0);
void unpack_t0(Poly& t0, const std::uint8_t in[kT0Bytes]);

// s1 and s2: 3-bit (Eta 2) or 4-bit (Eta 4) fields of Eta - s.
template <int Eta>
void pack_eta(std::uint8_t* out, const Poly& s);
template <int Eta>
void unpack_eta(Poly& s, const std::uint8_t* in);

// z: 18-bit (Gamma1 2^17) or 20-bit (2^19) fields of Gamma1 - z.
template <std::int32_t Gamma1>
void pack_z(std::uint8_t* out, const Poly& z);
// With the Advanced SIMD version when OPENSSL_armcap has bit 0x1.
template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in);

// w1: 6-bit (Gamma2 95232) or 4-bit (261888) fields.
template <std::int32_t Gamma2>
void pack_w1(std::uint8_t* out, const Poly& w1);

namespace nohw {
template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in);
}  // namespace nohw

#if defined(__aarch64__)
namespace neon {
template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in);
}  // namespace neon
#endif

}  // namespace qiz::lc::mldsa
