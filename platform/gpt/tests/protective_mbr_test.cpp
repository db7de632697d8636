/*
 * Checks the 512-byte sector built for a given disk size: one partition entry at byte 446, the
 * closing signature, and a sector count that saturates at 32 bits.
 */
#include "platform/gpt/protective_mbr.hpp"

#include <gtest/gtest.h>

namespace kelvo::platform::gpt {
namespace {

std::uint32_t size_field(const std::array<std::uint8_t, 512>& mbr) {
  // The count sits 12 bytes into the entry at 446. The top byte is cast before its shift because a
  // value of 0x80 or more would overflow a signed int.
  return static_cast<std::uint32_t>(mbr[458] | mbr[459] << 8 | mbr[460] << 16 |
                                    static_cast<std::uint32_t>(mbr[461]) << 24);
}

TEST(ProtectiveMbrTest, HoldsOneTypeEeEntryAndTheSignature) {
  const auto mbr = protective_mbr(2097152);
  const std::array<std::uint8_t, 16> entry = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF,
                                              0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x1F, 0x00};
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), mbr.begin() + 446));
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  for (std::size_t i = 0; i < 510; ++i) {
    if (i < 446 || i >= 462) {
      EXPECT_EQ(mbr[i], 0) << "byte " << i;
    }
  }
}

TEST(ProtectiveMbrTest, SizeCoversTheDiskUpToTheFieldsLimit) {
  struct Case {
    std::uint64_t sectors;
    std::uint32_t size;
  };
  // One sector, the MBR itself, is not counted: 2^32 sectors give exactly 0xFFFFFFFF, and larger
  // disks stay at that value.
  for (const Case& c : {Case{2097152, 2097151}, Case{0xFFFFFFFFull, 0xFFFFFFFEu}, Case{1ull << 32, 0xFFFFFFFFu},
                        Case{1ull << 40, 0xFFFFFFFFu}}) {
    EXPECT_EQ(size_field(protective_mbr(c.sectors)), c.size) << c.sectors;
  }
}

}  // namespace
}  // namespace kelvo::platform::gpt
