#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo::platform::gpt::detail {

// Every integer of the on-disk layout is little-endian, whatever the host is.
template <class T>
void put_le(std::span<std::uint8_t> out, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(std::span<const std::uint8_t> in, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[offset + i]) << (8 * i);
  return value;
}

}  // namespace kelvo::platform::gpt::detail
