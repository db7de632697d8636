// Implicit rejection without branches on secrets: a comparison that always
// reads every byte, and a byte-wise selection by its outcome.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/constant_time.hpp"

namespace qiz::lc::mlkem {

// 0x00 when the buffers are equal, 0xFF otherwise. The OR decides; the XOR
// folded in and out behind a barrier keeps the compiler from ending the loop
// early.
inline std::uint8_t mlkem_ct_differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint8_t any = 0;
  std::uint8_t parity = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto d = static_cast<std::uint8_t>(a[i] ^ b[i]);
    any = static_cast<std::uint8_t>(any | d);
    parity = static_cast<std::uint8_t>(parity ^ d);
  }
  const crypto_word_t mask = constant_time_msb_w(0u - crypto_word_t{any});
  return static_cast<std::uint8_t>(value_barrier_w(mask ^ parity) ^ parity);
}

// out holds the rejection value on entry; it becomes `kept` when fail is
// 0x00 and stays when fail is 0xFF.
inline void mlkem_ct_select_on_fail(std::uint8_t* out, const std::uint8_t* kept, std::uint8_t fail, std::size_t len) {
  const auto mask = static_cast<std::uint8_t>(constant_time_msb_w(0u - value_barrier_w(fail)));
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = static_cast<std::uint8_t>(kept[i] ^ ((kept[i] ^ out[i]) & mask));
  }
}

}  // namespace qiz::lc::mlkem
