// The scalar rejection rules of RejNTTPoly and RejBoundedPoly.
#include <initializer_list>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"

namespace qiz::lc::mldsa::nohw {

unsigned rej_uniform(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t at = 0; count < kN && at + 3 <= len; at += 3) {
    const std::uint32_t t = buf[at] | (std::uint32_t{buf[at + 1]} << 8) | (std::uint32_t{buf[at + 2] & 0x7fu} << 16);
    if (t < static_cast<std::uint32_t>(kQ)) {
      a.coeffs[count++] = static_cast<std::int32_t>(t);
    }
  }
  return count;
}

namespace {

// The coefficient of an accepted nibble.
template <int Eta>
std::int32_t eta_coefficient(std::uint32_t nibble) {
  if constexpr (Eta == 2) {
    // nibble mod 5 for nibble < 15, without a division.
    return 2 - static_cast<std::int32_t>(nibble - 5 * ((nibble * 205) >> 10));
  } else {
    return 4 - static_cast<std::int32_t>(nibble);
  }
}

template <int Eta>
constexpr std::uint32_t kEtaNibbleLimit = Eta == 2 ? 15 : 9;

}  // namespace

template <int Eta>
unsigned rej_eta(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t at = 0; count < kN && at < len; ++at) {
    for (const std::uint32_t nibble : {buf[at] & 0x0fu, std::uint32_t{buf[at]} >> 4}) {
      if (count < kN && constant_time_declassify_int(nibble < kEtaNibbleLimit<Eta>)) {
        a.coeffs[count++] = eta_coefficient<Eta>(nibble);
      }
    }
  }
  return count;
}

template unsigned rej_eta<2>(Poly&, unsigned, const std::uint8_t*, std::size_t);
template unsigned rej_eta<4>(Poly&, unsigned, const std::uint8_t*, std::size_t);

}  // namespace qiz::lc::mldsa::nohw
