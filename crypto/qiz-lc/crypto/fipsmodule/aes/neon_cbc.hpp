// CBC decryption over any AES routine on Advanced SIMD registers that
// decrypts several independent blocks at once.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

namespace qiz::lc::aes {

// groups runs of N blocks; chain is the ciphertext block before the first
// and ends as the last one read. Every run is loaded before it is written,
// so out may be in.
template <std::size_t N, typename DecryptStates>
void neon_cbc_decrypt_groups(const std::uint8_t*& in, std::uint8_t*& out, std::size_t groups, const AES_KEY* key,
                             uint8x16_t& chain, DecryptStates decrypt_states) {
  for (; groups != 0; --groups, in += 16 * N, out += 16 * N) {
    std::array<uint8x16_t, N> ciphertext;
    for (std::size_t j = 0; j < N; ++j) {
      ciphertext[j] = vld1q_u8(in + 16 * j);
    }
    std::array<uint8x16_t, N> state = ciphertext;
    decrypt_states(state, key);
    for (std::size_t j = 0; j < N; ++j) {
      vst1q_u8(out + 16 * j, veorq_u8(state[j], j == 0 ? chain : ciphertext[j - 1]));
    }
    chain = ciphertext[N - 1];
  }
}

}  // namespace qiz::lc::aes

#endif  // __aarch64__
