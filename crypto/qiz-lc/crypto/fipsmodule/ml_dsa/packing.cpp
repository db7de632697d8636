// The portable encoders and decoders, and the z decoder's front end.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"

#include <bit>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/bit_fields.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/dispatch.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rounding.hpp"

namespace qiz::lc::mldsa {

namespace {

constexpr int field_bits(std::uint32_t largest) { return std::bit_width(largest); }

// Fields of Offset - c, for Offset in [0, 2^Bits).
template <int Bits, std::int32_t Offset>
void pack_offset(std::uint8_t* out, const Poly& p) {
  pack_fields<Bits>(out, p, [](std::int32_t c) { return Offset - c; });
}

template <int Bits, std::int32_t Offset>
void unpack_offset(Poly& p, const std::uint8_t* in) {
  unpack_fields<Bits>(p, in, [](std::int32_t v) { return Offset - v; });
}

constexpr auto plain_field = [](std::int32_t v) { return v; };

}  // namespace

void pack_t1(std::uint8_t out[kT1Bytes], const Poly& t1) { pack_fields<10>(out, t1, plain_field); }

void unpack_t1(Poly& t1, const std::uint8_t in[kT1Bytes]) { unpack_fields<10>(t1, in, plain_field); }

void pack_t0(std::uint8_t out[kT0Bytes], const Poly& t0) { pack_offset<kD, 1 << (kD - 1)>(out, t0); }

void unpack_t0(Poly& t0, const std::uint8_t in[kT0Bytes]) { unpack_offset<kD, 1 << (kD - 1)>(t0, in); }

template <int Eta>
void pack_eta(std::uint8_t* out, const Poly& s) {
  pack_offset<field_bits(2 * Eta), Eta>(out, s);
}

template <int Eta>
void unpack_eta(Poly& s, const std::uint8_t* in) {
  unpack_offset<field_bits(2 * Eta), Eta>(s, in);
}

template void pack_eta<2>(std::uint8_t*, const Poly&);
template void pack_eta<4>(std::uint8_t*, const Poly&);
template void unpack_eta<2>(Poly&, const std::uint8_t*);
template void unpack_eta<4>(Poly&, const std::uint8_t*);

template <std::int32_t Gamma1>
void pack_z(std::uint8_t* out, const Poly& z) {
  pack_offset<field_bits(2 * Gamma1 - 1), Gamma1>(out, z);
}

template void pack_z<kGamma1Low>(std::uint8_t*, const Poly&);
template void pack_z<kGamma1High>(std::uint8_t*, const Poly&);

namespace nohw {

template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in) {
  unpack_offset<field_bits(2 * Gamma1 - 1), Gamma1>(z, in);
}

template void unpack_z<kGamma1Low>(Poly&, const std::uint8_t*);
template void unpack_z<kGamma1High>(Poly&, const std::uint8_t*);

}  // namespace nohw

template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in) {
  QIZ_LC_MLDSA_CHOOSE(unpack_z<Gamma1>)(z, in);
}

template void unpack_z<kGamma1Low>(Poly&, const std::uint8_t*);
template void unpack_z<kGamma1High>(Poly&, const std::uint8_t*);

template <std::int32_t Gamma2>
void pack_w1(std::uint8_t* out, const Poly& w1) {
  pack_fields<field_bits(kHighParts<Gamma2> - 1)>(out, w1, plain_field);
}

template void pack_w1<kGamma2Low>(std::uint8_t*, const Poly&);
template void pack_w1<kGamma2High>(std::uint8_t*, const Poly&);

}  // namespace qiz::lc::mldsa
