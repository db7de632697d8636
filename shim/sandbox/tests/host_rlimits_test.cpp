/*
 * Checks which limits capture_host_rlimits reads, in what order, and how it reports a failure. Two
 * tests pass it a fake getrlimit, which has no object to keep state in and so works through the
 * globals below; the last test uses the host's real call.
 */
#include "shim/sandbox/host_rlimits.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::shim::sandbox {
namespace {

constexpr std::uint64_t kUnlimited = RLIM_INFINITY;

std::vector<int> asked;
// No resource is numbered -1, so by default nothing fails.
int failing_resource = -1;

// Every limit unlimited, except RLIMIT_NOFILE at 1024/4096 as on a typical host.
int fake_getrlimit(int resource, struct rlimit* limit) {
  asked.push_back(resource);
  if (resource == failing_resource) {
    errno = EPERM;
    return -1;
  }
  *limit = resource == RLIMIT_NOFILE ? rlimit{1024, 4096} : rlimit{RLIM_INFINITY, RLIM_INFINITY};
  return 0;
}

class HostRlimitsTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so each one starts by resetting them.
  HostRlimitsTest() {
    asked.clear();
    failing_resource = -1;
  }
};

TEST_F(HostRlimitsTest, FifteenFromTheHostInOrderThenTheFixedDescriptorLimit) {
  auto limits = capture_host_rlimits(fake_getrlimit);
  ASSERT_TRUE(limits) << limits.error().to_string();
  // 7 is missing: that is RLIMIT_NOFILE, which is appended last with fixed values instead of the
  // fake's 1024/4096.
  const std::vector<int> order{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(asked, order);  // the host's RLIMIT_NOFILE is never read
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ((*limits)[i], (HostRlimit{static_cast<std::uint8_t>(order[i]), kUnlimited, kUnlimited})) << i;
  }
  EXPECT_EQ(limits->back(), (HostRlimit{RLIMIT_NOFILE, 1048576, 65536}));
}

TEST_F(HostRlimitsTest, FirstFailureStopsWithItsResourceAndErrno) {
  failing_resource = RLIMIT_MEMLOCK;
  auto limits = capture_host_rlimits(fake_getrlimit);
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().to_string(), "getrlimit(RLIMIT_MEMLOCK): EPERM: Operation not permitted");
  // Nothing was asked after the resource that failed.
  EXPECT_EQ(asked.back(), RLIMIT_MEMLOCK);
}

TEST_F(HostRlimitsTest, ThisHostsLimitsAreReadable) { EXPECT_TRUE(capture_host_rlimits()); }

}  // namespace
}  // namespace kelvo::shim::sandbox
