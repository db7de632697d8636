#pragma once

#include <array>
#include <cstdint>

namespace kelvo::platform::gpt {

// Sector 0 of a GPT disk of `total_sectors` 512-byte sectors: one partition of
// type 0xEE from LBA 1 over the rest of the disk (capped at 0xFFFFFFFF
// sectors), so that MBR-only tools leave the disk alone.
std::array<std::uint8_t, 512> protective_mbr(std::uint64_t total_sectors);

}  // namespace kelvo::platform::gpt
