// The working state of Poly1305, placed at the first 64-byte boundary of
// the caller's buffer; tests reach it to craft accumulator values.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/poly1305.h>

#include "crypto/qiz-lc/crypto/assert.hpp"

namespace qiz::lc::poly1305 {

constexpr std::uint32_t kMask26 = 0x3ffffff;
constexpr std::size_t kBlock = 16;

struct Poly1305Core {
  std::uint32_t r[5];
  std::uint32_t r_times5[4];
  std::uint32_t h[5];
  std::uint8_t buf[kBlock];
  std::uint64_t buf_used;
  std::uint8_t s[16];
};

constexpr std::size_t kAlignment = 64;
static_assert(sizeof(Poly1305Core) + kAlignment - 1 <= sizeof(poly1305_state));

inline Poly1305Core* core_of(poly1305_state* state) {
  auto address = reinterpret_cast<std::uintptr_t>(*state);
  address += (0 - address) & (kAlignment - 1);
  QIZ_LC_ASSERT((address & (kAlignment - 1)) == 0);
  return reinterpret_cast<Poly1305Core*>(address);
}

}  // namespace qiz::lc::poly1305
