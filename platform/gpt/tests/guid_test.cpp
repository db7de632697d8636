/*
 * Converts GUID text to the 16-byte disk form and back, and checks which text is refused and which
 * digits mark a random GUID.
 */
#include "platform/gpt/guid.hpp"

#include <gtest/gtest.h>

namespace kelvo::platform::gpt {
namespace {

TEST(GuidTest, StoresTheFirstThreeFieldsLittleEndian) {
  const auto guid = Guid::parse("0FC63DAF-8483-4772-8e79-3d69d8477de4");
  ASSERT_TRUE(guid);
  // The first three fields are byte-reversed, so 0FC63DAF becomes AF 3D C6 0F, while the last
  // eight bytes keep the order of the text.
  const Guid::Bytes disk = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                            0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  EXPECT_EQ(guid->to_disk(), disk);
  EXPECT_EQ(Guid::from_disk(disk), *guid);
  EXPECT_EQ(guid->to_string(), "0fc63daf-8483-4772-8e79-3d69d8477de4");
}

TEST(GuidTest, RejectsMalformedText) {
  // The last text has the full 36 characters but lacks two hyphens, so checking the length alone
  // would not reject it.
  for (const char* text : {"", "0fc63daf-8483-4772-8e79-3d69d8477de", "0fc63daf-8483-4772-8e79-3d69d8477de40",
                           "0fc63daf+8483-4772-8e79-3d69d8477de4", "0fc63dag-8483-4772-8e79-3d69d8477de4",
                           "0fc63daf84834772-8e79-3d69d8477de4ab"}) {
    EXPECT_FALSE(Guid::parse(text)) << text;
  }
}

TEST(GuidTest, RandomGuidsAreVersionFourAndDiffer) {
  auto first = Guid::random_v4();
  auto second = Guid::random_v4();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string text = first->to_string();
  EXPECT_EQ(text[14], '4');
  // Character 19 opens the fourth group; its top two bits are binary 10 in this GUID variant,
  // which leaves 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
  EXPECT_FALSE(first->is_zero());
  EXPECT_TRUE(Guid().is_zero());
}

}  // namespace
}  // namespace kelvo::platform::gpt
