/*
 * Pins the expiry text of an abandoned lease: a day is added across the 2024 leap day, and the 999
 * ms are cut off, not rounded up.
 */
#include "containerd/lease_guard.hpp"

#include <gtest/gtest.h>

namespace kelvo::containerd {
namespace {

TEST(AbandonedLeaseExpiry, IsADayOnInRfc3339UtcWholeSeconds) {
  using namespace std::chrono;
  const auto now = sys_days{year{2024} / 2 / 28} + hours{23} + minutes{59} + seconds{58} + milliseconds{999};
  EXPECT_EQ(abandoned_lease_expiry(now), "2024-02-29T23:59:58Z");
}

}  // namespace
}  // namespace kelvo::containerd
