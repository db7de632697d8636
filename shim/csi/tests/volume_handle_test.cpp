/*
 * Checks parsing of volume handles into kind, file system ID, path and access point, and the exact
 * error text for handles that are refused. Both tests run a table of handles through
 * parse_volume_handle, so a new form needs only a new row. Error strings are compared whole, which
 * means that rewording a message in the parser breaks these tests.
 */
#include "shim/csi/volume_handle.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::csi {
namespace {

// Forty digits is the longest ID accepted, so k40 and k41 sit on either side of the upper limit.
const std::string k40(40, 'a');
const std::string k41(41, 'a');

// An empty path or access point field parses as nullopt, not as an empty string, and a handle
// without a kind prefix gets the kind Yrs.
TEST(VolumeHandle, ParsesKindFileSystemPathAndAccessPoint) {
  const std::pair<std::string, VolumeHandle> cases[] = {
      {"fs-0123abcd", {"fs-0123abcd", std::nullopt, std::nullopt, YrsVolumeKind::Yrs}},
      {"tesselfiles:fs-0123abcd::fsap-0123abcd",
       {"fs-0123abcd", std::nullopt, "fsap-0123abcd", YrsVolumeKind::TesselFiles}},
      {"yrs:fs-0123abcd:/a:fsap-0123abcd", {"fs-0123abcd", "/a", "fsap-0123abcd", YrsVolumeKind::Yrs}},
      {"fs-0123abcd:/a:", {"fs-0123abcd", "/a", std::nullopt, YrsVolumeKind::Yrs}},
      {"fs-" + k40 + "::fsap-" + k40, {"fs-" + k40, std::nullopt, "fsap-" + k40, YrsVolumeKind::Yrs}},
  };
  for (const auto& [handle, expected] : cases) {
    const auto parsed = parse_volume_handle(handle);
    ASSERT_TRUE(parsed) << handle << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, expected) << handle;
  }
}

TEST(VolumeHandle, NamesWhatIsWrong) {
  const auto bad_fs = [](const std::string& handle) {
    return "volume ID " + handle + ": expected file system ID of the form `fs-[0-9a-f]{8,40}`";
  };
  const auto bad_ap = [](const std::string& handle, const std::string& field) {
    return "volume ID " + handle + ": invalid access point ID " + field + " (expected empty or `fsap-[0-9a-f]{8,40}`)";
  };
  // The field limit counts the kind prefix, so five fields are too many with "yrs" and four
  // without it. "nfs" is not a known prefix, so it is taken as the file system ID and fails there.
  // The seven-digit and upper-case rows cover the digit rules.
  const std::pair<std::string, std::string> cases[] = {
      {"fs-0123abcd:/a:fsap-0123abcd:x",
       "volume ID fs-0123abcd:/a:fsap-0123abcd:x has too many `:` fields (expected at most 3)"},
      {"yrs:fs-0123abcd:/a:fsap-0123abcd:x",
       "volume ID yrs:fs-0123abcd:/a:fsap-0123abcd:x has too many `:` fields (expected at most 4)"},
      {"fs-0123abc", bad_fs("fs-0123abc")},
      {"fs-0123ABCD", bad_fs("fs-0123ABCD")},
      {"fs-" + k41, bad_fs("fs-" + k41)},
      {"", bad_fs("")},
      {"yrs", bad_fs("yrs")},
      {"nfs:fs-0123abcd", bad_fs("nfs:fs-0123abcd")},
      {"fs-0123abcd:/p:fsap-0123abc", bad_ap("fs-0123abcd:/p:fsap-0123abc", "fsap-0123abc")},
      {"fs-0123abcd:/p:fsap-0123ABCD", bad_ap("fs-0123abcd:/p:fsap-0123ABCD", "fsap-0123ABCD")},
      {"fs-0123abcd::fsap-" + k41, bad_ap("fs-0123abcd::fsap-" + k41, "fsap-" + k41)},
  };
  for (const auto& [handle, expected] : cases) {
    const auto parsed = parse_volume_handle(handle);
    ASSERT_FALSE(parsed) << handle;
    EXPECT_EQ(parsed.error().to_string(), expected);
  }
}

TEST(VolumeHandle, KindsPrintAsTheirNames) {
  EXPECT_EQ(fmt::format("{}", YrsVolumeKind::Yrs), "Yrs");
  EXPECT_EQ(fmt::format("{}", YrsVolumeKind::TesselFiles), "TesselFiles");
}

}  // namespace
}  // namespace kelvo::shim::csi
