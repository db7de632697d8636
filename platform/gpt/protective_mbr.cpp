#include "platform/gpt/protective_mbr.hpp"

#include <algorithm>

#include "platform/gpt/detail/little_endian.hpp"

namespace kelvo::platform::gpt {

std::array<std::uint8_t, 512> protective_mbr(std::uint64_t total_sectors) {
  constexpr std::size_t kEntry = 446;
  std::array<std::uint8_t, 512> mbr{};
  // Boot indicator 0; starting CHS head 0, sector 2, cylinder 0: the sector after the MBR.
  mbr[kEntry + 2] = 0x02;
  mbr[kEntry + 4] = 0xEE;
  // Ending CHS: beyond what CHS can address.
  mbr[kEntry + 5] = 0xFF;
  mbr[kEntry + 6] = 0xFF;
  mbr[kEntry + 7] = 0xFF;
  detail::put_le<std::uint32_t>(mbr, kEntry + 8, 1);
  const std::uint64_t size = total_sectors == 0 ? 0 : std::min<std::uint64_t>(total_sectors - 1, 0xFFFFFFFF);
  detail::put_le<std::uint32_t>(mbr, kEntry + 12, static_cast<std::uint32_t>(size));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

}  // namespace kelvo::platform::gpt
