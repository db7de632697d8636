/*
 * Exercises the client rate limiter on hand-fed times in seconds, so no test sleeps or reads a
 * real clock. update() reports a response and re-measures the sending rate, and a throttled
 * response enables the limiter. From then on acquire() either takes capacity and returns nothing,
 * or returns the delay to wait. Both are const yet change what state() shows, so the order of
 * calls within a test matters.
 */
#include "sdk/qiz-forgix-runtime/client/retries/client_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/duration_seconds.hpp"

namespace qiz::forgix::runtime::client::retries {
namespace {

using types::Duration;

constexpr double kCreated = 1000.0;

// A limiter whose measured rate is `count` requests over `gap` seconds,
// smoothed once, after one throttled update at kCreated + gap.
ClientRateLimiter throttled_after(int count, double gap) {
  const ClientRateLimiter limiter(kCreated);
  // These updates fall in the half second of creation, so they only raise the count; a later half
  // second closes the bucket. For a count of 99 over 8 s that gives 99 / 8 = 12.375, smoothed to
  // 12.375 * 0.8 + 0.5 * 0.2 = 10.
  for (int i = 1; i < count; ++i) limiter.update(kCreated + 0.1, false, {});
  limiter.update(kCreated + gap, true, {});
  return limiter;
}

TEST(ForgixClientRateLimiter, GrantsEverythingUntilTheFirstThrottle) {
  kelvo::platform::testing::LogCapture logs("qiz_forgix_runtime::client::retries::client_rate_limiter=debug");
  const ClientRateLimiter limiter(kCreated);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(limiter.acquire(kCreated, SendPurpose::ThrottledRetry, {}), std::nullopt);
    limiter.update(kCreated, false, {});
  }
  limiter.update(kCreated, true, {});
  limiter.update(kCreated, true, {});
  EXPECT_TRUE(limiter.state().enabled);
  int enabled = 0;
  // Two throttled updates must leave one record: the message marks the switch to enabled, not each
  // throttle.
  for (const auto& line : logs.lines()) enabled += line.message == "client rate limiting has been enabled";
  EXPECT_EQ(enabled, 1);
}

TEST(ForgixClientRateLimiter, ThrottlingCutsTheRateAndShortagesBecomeDelays) {
  struct Case {
    int count;  // requests over 8 s: the measured rate is count / 8 * 0.8 + 0.1
    double measured;
    double fill_rate;
    double max_capacity;
  };
  // A throttle cuts the fill rate to 0.7 of the measured rate: 10 * 0.7 = 7. The second case hits
  // the floors, as 0.2 * 0.7 = 0.14 is raised to 0.5 and the capacity to 1.
  const Case cases[] = {{99, 10.0, 7.0, 7.0}, {1, 0.2, 0.5, 1.0}};
  for (const auto& c : cases) {
    const ClientRateLimiter limiter = throttled_after(c.count, 8.0);
    const ClientRateLimiterState state = limiter.state();
    EXPECT_NEAR(state.measured_tx_rate, c.measured, 1e-12) << c.count;
    EXPECT_NEAR(state.fill_rate, c.fill_rate, 1e-12) << c.count;
    EXPECT_NEAR(state.max_capacity, c.max_capacity, 1e-12) << c.count;
  }

  const ClientRateLimiter limiter = throttled_after(99, 8.0);
  const double now = kCreated + 8.0;
  ASSERT_EQ(limiter.acquire(now, SendPurpose::FirstAttempt, {}), std::nullopt);  // empties the capacity
  EXPECT_EQ(limiter.state().current_capacity, 0.0);
  // With nothing left, the whole cost of 10 for a throttled retry is missing, so the delay is 10 /
  // 7, about 1.43 s.
  const auto delay = limiter.acquire(now, SendPurpose::ThrottledRetry, {});
  ASSERT_TRUE(delay);
  EXPECT_EQ(*delay, saturating_duration_from_secs_f64(10.0 / limiter.state().fill_rate));
  EXPECT_NEAR(secs_f64(*delay), 10.0 / 7.0, 1e-6);
}

TEST(ForgixClientRateLimiter, SamplesTheRatePerHalfSecondBucket) {
  struct Case {
    double third_update;
    double sample;  // requests per second of the bucket just closed
  };
  const Case cases[] = {{kCreated + 0.5, 6.0}, {kCreated + 1.0, 3.0}};
  for (const auto& c : cases) {
    const ClientRateLimiter limiter(kCreated);
    limiter.update(kCreated + 0.1, false, {});
    limiter.update(kCreated + 0.2, false, {});
    EXPECT_EQ(limiter.state().request_count, 2u);
    EXPECT_EQ(limiter.state().measured_tx_rate, 0.5);
    limiter.update(c.third_update, false, {});
    EXPECT_EQ(limiter.state().request_count, 0u);
    // Undoes the smoothing to recover the raw sample. Three requests over 0.5 s are 6 per second
    // (smoothed 4.9); over 1 s they are 3 (smoothed 2.5).
    EXPECT_NEAR((limiter.state().measured_tx_rate - 0.5 * 0.2) / 0.8, c.sample, 1e-9);
  }
}

TEST(ForgixClientRateLimiter, AShortageBelowOneNanosecondIsGrantedWithoutGoingNegative) {
  const ClientRateLimiter limiter = throttled_after(1, 0.0);  // fill rate 0.5, capacity 0
  ASSERT_EQ(limiter.state().fill_rate, 0.5);
  // The refill is 1 - 5e-11 against a cost of 1. The missing 5e-11 would take 1e-10 s, which
  // rounds to zero nanoseconds, so the request is granted and the capacity must stop at 0.
  EXPECT_EQ(limiter.acquire(kCreated + 2.0 - 1e-10, SendPurpose::FirstAttempt, {}), std::nullopt);
  EXPECT_EQ(limiter.state().current_capacity, 0.0);
}

TEST(ForgixClientRateLimiter, AClockSteppedBackNeverDrainsTheCapacity) {
  const ClientRateLimiter limiter = throttled_after(1, 0.0);  // fill rate 0.5, capacity 0
  for (const auto purpose : {SendPurpose::FirstAttempt, SendPurpose::Retry, SendPurpose::ThrottledRetry}) {
    // Taken literally, an elapsed time of -3600 s would refill -1800. The delay bound of 10 / 0.5
    // = 20 s holds only if a negative step adds nothing.
    const auto delay = limiter.acquire(kCreated - 3600.0, purpose, {});
    ASSERT_TRUE(delay);
    EXPECT_LE(secs_f64(*delay), 10.0 / 0.5);
    EXPECT_GE(limiter.state().current_capacity, 0.0);
  }
  limiter.update(kCreated - 7200.0, false, {});
  EXPECT_GE(limiter.state().current_capacity, 0.0);
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries
