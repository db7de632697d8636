// Unaligned loads and stores of fixed-width words in a chosen byte order.
#pragma once

#include <bit>
#include <concepts>
#include <cstring>

namespace qiz::lc {

// Hash states keep their words in native order; the code assumes it is
// little-endian (x86_64 and AArch64).
static_assert(std::endian::native == std::endian::little);

template <std::unsigned_integral T>
T load_le(const void* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

template <std::unsigned_integral T>
T load_be(const void* in) {
  return std::byteswap(load_le<T>(in));
}

template <std::unsigned_integral T>
void store_le(void* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

template <std::unsigned_integral T>
void store_be(void* out, T value) {
  store_le(out, std::byteswap(value));
}

}  // namespace qiz::lc
