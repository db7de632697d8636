// The byte shuffles the vector rejection kernels compact accepted lanes
// with, generated from one rule: for acceptance mask m, the byte indices of
// the accepted lanes in ascending lane order, then 0xFF (a zero byte) for
// the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qiz::lc::mldsa {

template <std::size_t Lanes, std::size_t LaneBytes>
constexpr std::array<std::array<std::uint8_t, Lanes * LaneBytes>, (1u << Lanes)> make_shuffles() {
  std::array<std::array<std::uint8_t, Lanes * LaneBytes>, (1u << Lanes)> table{};
  for (std::size_t mask = 0; mask < table.size(); ++mask) {
    std::size_t at = 0;
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      if (((mask >> lane) & 1) != 0) {
        for (std::size_t byte = 0; byte < LaneBytes; ++byte) {
          table[mask][at++] = static_cast<std::uint8_t>(lane * LaneBytes + byte);
        }
      }
    }
    for (; at < Lanes * LaneBytes; ++at) {
      table[mask][at] = 0xff;
    }
  }
  return table;
}

// Four 32-bit candidates of RejNTTPoly per 4-bit mask.
inline constexpr auto kUniformShuffles = make_shuffles<4, 4>();
// Eight nibbles of RejBoundedPoly, one per byte, per 8-bit mask.
inline constexpr auto kEtaShuffles = make_shuffles<8, 1>();

}  // namespace qiz::lc::mldsa
