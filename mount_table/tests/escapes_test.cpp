/*
 * Checks the escape decoder on whole fields, then the mount point comparison built on it.
 */
#include "mount_table/escapes.hpp"

#include <gtest/gtest.h>

namespace kelvo::mount_table {
namespace {

TEST(MountinfoEscapes, DecodesThreeOctalDigitsAndLeavesEverythingElse) {
  // Two digits, a digit above 7 and a lone final backslash are not escapes and stay unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/a\\040b", "/a b"},       {"/tab\\011", "/tab\t"}, {"/back\\134slash", "/back\\slash"},
      {"/short\\04", "/short\\04"}, {"/not\\089", "/not\\089"}, {"/end\\", "/end\\"},
      {"/plain", "/plain"},
  };
  for (const auto& [field, decoded] : cases) EXPECT_EQ(decode_mountinfo_escapes(field), decoded) << field;
}

TEST(MountinfoEscapes, MountPointsCompareDecodedAndComponentWise) {
  MountEntry entry;
  entry.mount_point = "/var/lib/my\\040dir/";
  EXPECT_TRUE(is_mounted_at(entry, "/var/lib/my dir"));
  EXPECT_TRUE(is_mounted_at(entry, "/var//lib/./my dir/"));
  // Neither a path below the mount point nor a leading part of its last name counts as a match.
  EXPECT_FALSE(is_mounted_at(entry, "/var/lib/my dir/x"));
  EXPECT_FALSE(is_mounted_at(entry, "/var/lib/my"));
}

}  // namespace
}  // namespace kelvo::mount_table
