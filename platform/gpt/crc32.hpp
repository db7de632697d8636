#pragma once

#include <cstdint>
#include <span>

namespace kelvo::platform::gpt {

// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final XOR all ones) that the GPT headers carry.
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace kelvo::platform::gpt
