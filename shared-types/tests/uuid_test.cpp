/*
 * Checks how 16 bytes are written as UUID text, and that generated ids have the version 4 form and
 * differ between two calls.
 */
#include "shared-types/uuid.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(UuidText, IsLowerCaseHyphenatedInByteOrder) {
  // The second value has different bytes throughout its first groups, so swapping bytes within a
  // group, as little-endian layouts do, would show.
  const std::pair<UuidBytes, std::string_view> cases[] = {
      {UuidBytes{}, "00000000-0000-0000-0000-000000000000"},
      {UuidBytes{0x0F, 0xC6, 0x3D, 0xAF, 0x84, 0x83, 0x47, 0x72, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4},
       "0fc63daf-8483-4772-8e79-3d69d8477de4"},
      {UuidBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(uuid_text(bytes), text);
}

TEST(NewUuid, IsARandomVersionFourUuid) {
  auto first = new_uuid_v4();
  auto second = new_uuid_v4();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(first->size(), 36u);
  for (std::size_t i = 0; i < first->size(); ++i) {
    const char c = (*first)[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *first;
    }
  }
  // Offset 14 opens the third group and holds the version. Offset 19 opens the fourth, whose top
  // two bits are fixed at 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*first)[14], '4') << *first;
  EXPECT_NE(std::string_view("89ab").find((*first)[19]), std::string_view::npos) << *first;
}

}  // namespace
}  // namespace kelvo::shared_types
