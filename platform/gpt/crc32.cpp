#include "platform/gpt/crc32.hpp"

#include <zlib.h>

namespace kelvo::platform::gpt {

// zlib's CRC-32 is exactly this one.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(::crc32_z(0, data.data(), data.size()));
}

}  // namespace kelvo::platform::gpt
