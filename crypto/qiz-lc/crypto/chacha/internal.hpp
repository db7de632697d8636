// The ChaCha20 counter-mode back ends. Each XORs len (at least 1) bytes of
// keystream into in, starting at the block of counter[0] with nonce
// counter[1..3]; out == in is allowed, other overlap is not. The caller
// keeps the block counter from wrapping inside one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::chacha {

inline constexpr std::size_t kBlockBytes = 64;

// The 20 rounds: ten times the four column quarter-rounds, then the four
// diagonal ones, on state words named by index.
template <typename QuarterRound>
void twenty_rounds(QuarterRound quarter_round) {
  for (int i = 0; i < 10; ++i) {
    quarter_round(0, 4, 8, 12);
    quarter_round(1, 5, 9, 13);
    quarter_round(2, 6, 10, 14);
    quarter_round(3, 7, 11, 15);
    quarter_round(0, 5, 10, 15);
    quarter_round(1, 6, 11, 12);
    quarter_round(2, 7, 8, 13);
    quarter_round(3, 4, 9, 14);
  }
}

// One block of keystream for the state key words and counter record.
void block(std::uint8_t out[kBlockBytes], const std::uint32_t key[8], const std::uint32_t counter[4]);

void ChaCha20_ctr32_nohw(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]);

#if defined(__aarch64__)
// Four consecutive blocks of keystream from the counter record's block.
void neon_four_blocks(std::uint8_t out[4 * kBlockBytes], const std::uint32_t key[8], const std::uint32_t counter[4]);

// Advanced SIMD: four blocks at a time, eight from 512 bytes on.
void ChaCha20_ctr32_neon(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]);
#endif

}  // namespace qiz::lc::chacha
