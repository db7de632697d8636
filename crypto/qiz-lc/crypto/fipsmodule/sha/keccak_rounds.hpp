// The rounds of Keccak-f[1600] (FIPS 202 section 3.3) shared by its back
// ends. Lane (x, y) sits at index x + 5y. Index sequences keep every lane
// index and rotation amount a compile-time constant, so the rounds compile
// to straight-line code.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qiz::lc::sha::keccak {

inline constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

using LaneTable = std::array<unsigned, 25>;

// Rotation offsets of rho.
inline constexpr LaneTable kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                   25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where pi moves the lane at index i: (x, y) to (y, 2x + 3y).
constexpr std::size_t pi(std::size_t i) {
  const std::size_t x = i % 5;
  const std::size_t y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

// The neighbours chi combines with the lane at index i.
constexpr std::size_t row_next(std::size_t i, std::size_t step) { return (i % 5 + step) % 5 + 5 * (i / 5); }

template <std::size_t... I, typename F>
inline void for_each_lane(std::index_sequence<I...>, F&& f) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <typename F>
inline void for_each_lane(F&& f) {
  for_each_lane(std::make_index_sequence<25>{}, f);
}

template <unsigned kBits>
std::uint64_t rotl(std::uint64_t v) {
  return std::rotl(v, static_cast<int>(kBits % 64));
}

// A textbook round on any lane type with ^, & and ~ (words or vectors of
// words); Rotate supplies rotl<N>.
template <typename Rotate, typename Lane>
inline void textbook_round(Lane (&a)[25], Lane rc) {
  Lane c[5];
  for (std::size_t x = 0; x < 5; ++x) {
    c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  }
  Lane d[5];
  for (std::size_t x = 0; x < 5; ++x) {
    d[x] = c[(x + 4) % 5] ^ Rotate::template rotl<1>(c[(x + 1) % 5]);
  }
  Lane b[25];
  for_each_lane([&](auto i) { b[pi(i)] = Rotate::template rotl<kRho[i]>(a[i] ^ d[i % 5]); });
  for_each_lane([&](auto i) { a[i] = b[i] ^ (~b[row_next(i, 1)] & b[row_next(i, 2)]); });
  a[0] ^= rc;
}

struct ScalarRotate {
  template <unsigned kBits>
  static std::uint64_t rotl(std::uint64_t v) {
    return keccak::rotl<kBits>(v);
  }
};

// Deferred rotations: lane i is held as s[i] with its value being
// rotl(s[i], offset[i]). Each round folds the pending rotations into the
// exclusive-ors and and-nots that read the lanes instead of rotating in rho.
// The representation below is a fixed point of rounds 1 to 23: every lane
// keeps the offset that theta and rho leave on it, except lane 3, whose chi
// term is taken in the offset of lane 0, which is always 0.
constexpr LaneTable deferred_offsets() {
  LaneTable offset{};
  for (std::size_t lane = 3, next = pi(3); next != 3; lane = next, next = pi(next)) {
    offset[next] = (offset[lane] + kRho[lane]) % 64;
  }
  return offset;
}

inline constexpr LaneTable kStandard{};
inline constexpr LaneTable kDeferred = deferred_offsets();
static_assert(kDeferred[0] == 0 && kDeferred[3] == 0);

// One round from representation kIn to representation kOut.
template <const LaneTable& kIn, const LaneTable& kOut>
inline void deferred_round(std::uint64_t (&s)[25], std::uint64_t rc) {
  static_assert(kOut[0] == 0, "iota needs lane 0 unrotated");
  std::uint64_t c[5] = {};
  for_each_lane([&](auto i) { c[i % 5] ^= rotl<kIn[i]>(s[i]); });
  std::uint64_t d[5];
  for (std::size_t x = 0; x < 5; ++x) {
    d[x] = c[(x + 4) % 5] ^ rotl<1>(c[(x + 1) % 5]);
  }
  // After theta and rho, position pi(i) holds b with a pending rotation of
  // kIn[i] + kRho[i].
  static constexpr LaneTable kPending = [] {
    LaneTable pending{};
    for (std::size_t i = 0; i < 25; ++i) {
      pending[pi(i)] = (kIn[i] + kRho[i]) % 64;
    }
    return pending;
  }();
  std::uint64_t b[25];
  for_each_lane([&](auto i) { b[pi(i)] = s[i] ^ rotl<64 - kIn[i]>(d[i % 5]); });
  for_each_lane([&](auto j) {
    constexpr std::size_t j1 = row_next(j, 1);
    constexpr std::size_t j2 = row_next(j, 2);
    s[j] = rotl<64 + kPending[j] - kOut[j]>(b[j]) ^
           (~rotl<64 + kPending[j1] - kOut[j]>(b[j1]) & rotl<64 + kPending[j2] - kOut[j]>(b[j2]));
  });
  s[0] ^= rc;
}

// The tuned scalar permutation in three pieces, so that the four-way
// routine can interleave it with vector rounds.
inline void deferred_first_round(std::uint64_t (&s)[25], std::uint64_t rc) {
  deferred_round<kStandard, kDeferred>(s, rc);
}

inline void deferred_next_round(std::uint64_t (&s)[25], std::uint64_t rc) {
  deferred_round<kDeferred, kDeferred>(s, rc);
}

inline void deferred_restore(std::uint64_t (&s)[25]) {
  for_each_lane([&](auto i) { s[i] = rotl<kDeferred[i]>(s[i]); });
}

}  // namespace qiz::lc::sha::keccak
