#include "platform/log/logger.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::platform::log {
namespace {

TEST(Logger, FilteredRecordsAreNeitherFormattedNorWritten) {
  testing::LogCapture logs("info,kelvo_sandbox_shim::vm=debug");
  int formatted = 0;
  struct Counted {
    int* count;
  };
  auto expensive = [&] {
    ++formatted;
    return 42;
  };
  debug("kelvo_sandbox_shim::service", "skipped {}", log_enabled(Level::Debug, "kelvo_sandbox_shim::service")
                                                           ? expensive()
                                                           : 0);
  debug("kelvo_sandbox_shim::vm", "drive {} attached", 3);
  info("kelvo_sandbox_shim::service", "started");
  trace("kelvo_sandbox_shim::vm", "not at trace");

  EXPECT_EQ(formatted, 0);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Debug);
  EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::vm");
  EXPECT_EQ(lines[0].message, "drive 3 attached");
  EXPECT_EQ(lines[1].message, "started");
}

TEST(Logger, OffAdmitsNothing) {
  testing::LogCapture logs("off");
  EXPECT_FALSE(log_enabled(Level::Error, "any"));
  error("any", "dropped");
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kelvo::platform::log
