/*
 * Checks the exact JSON text that to_json gives for drive configurations and drive patches. Whole
 * strings are compared, so member order, spacing and left-out optional members all count. A path
 * that is not valid UTF-8 must come back as an error rather than as altered text.
 */
#include "shim/vm/api_records.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::vm {
namespace {

TEST(DriveRecords, CompactJsonInMemberOrder) {
  struct Case {
    DriveConfig drive;
    const char* json;
  };
  // The first DriveRateLimit number becomes the bandwidth size and the second the ops size, and a
  // zero leaves its part out: {0, 5} gives ops alone, {UINT64_MAX, 0} bandwidth alone, and {0, 0}
  // an empty object, whereas nullopt drops rate_limiter altogether. The largest value must keep
  // all its digits, which a detour through a double would lose.
  const Case cases[] = {
      {{"rootfs", "/jail/root/rootfs.img", true, true, std::nullopt, std::nullopt, std::nullopt},
       R"({"drive_id":"rootfs","path_on_host":"/jail/root/rootfs.img","is_root_device":true,"is_read_only":true})"},
      {{"image_1", "/p", false, false, DriveRateLimit{0, 5}.to_config(), CacheType::Writeback, 16},
       R"({"drive_id":"image_1","path_on_host":"/p","is_root_device":false,"is_read_only":false,)"
       R"("rate_limiter":{"ops":{"size":5,"refill_time":1000}},"cache_type":"Writeback","dmb_size_mib":16})"},
      {{"d", "/p", false, false, DriveRateLimit{UINT64_MAX, 0}.to_config(), CacheType::Unsafe, std::nullopt},
       R"({"drive_id":"d","path_on_host":"/p","is_root_device":false,"is_read_only":false,)"
       R"("rate_limiter":{"bandwidth":{"size":18446744073709551615,"refill_time":1000}},"cache_type":"Unsafe"})"},
      {{"q\"\\", "/a \"b\"\\c\n", false, false, DriveRateLimit{0, 0}.to_config(), std::nullopt, std::nullopt},
       R"({"drive_id":"q\"\\","path_on_host":"/a \"b\"\\c\n","is_root_device":false,"is_read_only":false,)"
       R"("rate_limiter":{}})"},
  };
  for (const auto& c : cases) {
    auto json = to_json(c.drive);
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(*json, c.json);
  }
}

TEST(DriveRecords, PatchesAndInvalidPaths) {
  EXPECT_EQ(to_json(DrivePatch{"image_2", std::nullopt, std::nullopt}), R"({"drive_id":"image_2"})");
  EXPECT_EQ(to_json(DrivePatch{"image_2", "/new", RateLimiterConfig{}}),
            R"({"drive_id":"image_2","path_on_host":"/new","rate_limiter":{}})");
  // The byte 0xff cannot occur in UTF-8, and JSON text has no way to carry it unchanged.
  const std::filesystem::path bad("/img\xff");
  EXPECT_EQ(to_json(DriveConfig{"d", bad, false, false, std::nullopt, std::nullopt, std::nullopt}).error().to_string(),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(to_json(DrivePatch{"d", bad, std::nullopt}).error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvo::shim::vm
