// The ChaCha20 counter-mode back ends. Each XORs len (at least 1) bytes of
// keystream into in, starting at the block of counter[0] with nonce
// counter[1..3]; out == in is allowed, other overlap is not. The caller
// keeps the block counter from wrapping inside one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::chacha {

inline constexpr std::size_t kBlockBytes = 64;
// "expand 32-byte k"
inline constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The four column quarter-rounds, then the four diagonal ones, on state
// words named by index.
template <typename QuarterRound>
void double_round(QuarterRound quarter_round) {
  quarter_round(0, 4, 8, 12);
  quarter_round(1, 5, 9, 13);
  quarter_round(2, 6, 10, 14);
  quarter_round(3, 7, 11, 15);
  quarter_round(0, 5, 10, 15);
  quarter_round(1, 6, 11, 12);
  quarter_round(2, 7, 8, 13);
  quarter_round(3, 4, 9, 14);
}

// The 20 rounds.
template <typename QuarterRound>
void twenty_rounds(QuarterRound quarter_round) {
  for (int i = 0; i < 10; ++i) {
    double_round(quarter_round);
  }
}

// One block of keystream for the state key words and counter record.
void block(std::uint8_t out[kBlockBytes], const std::uint32_t key[8], const std::uint32_t counter[4]);

void ChaCha20_ctr32_nohw(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]);

#if defined(__aarch64__)
// Advanced SIMD with the integer unit alongside: four blocks per iteration,
// from 512 bytes on handed to the eight-block form.
void ChaCha20_ctr32_neon(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]);
// Eight blocks per iteration; len is at least 512.
void ChaCha20_ctr32_neon_8x(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                            const std::uint32_t counter[4]);
#endif

}  // namespace qiz::lc::chacha
