#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/testing/log_capture.hpp"

namespace qiz::forgix::runtime::client::retries {
namespace {

using kelvo::platform::async::SemaphorePermit;
using runtime_api::RetryErrorKind;

types::SystemTime at(std::int64_t seconds) { return {seconds, 0}; }

TokenBucket bucket_with(TokenBucketSettings settings) { return TokenBucket::from_settings(settings).value(); }

// Takes every whole token out for good.
void drain(const TokenBucket& bucket) {
  bucket.semaphore()->try_acquire(bucket.semaphore()->available_permits())->forget();
}

TEST(ForgixRetryBudget, RetriesTakeTheirKindsCostUntilTheBucketIsEmpty) {
  const TokenBucket bucket;
  std::vector<SemaphorePermit> permits;
  for (int i = 0; i < 100; ++i) {
    auto permit = bucket.acquire_for_retry(RetryErrorKind::ServerError, at(0), {});
    ASSERT_TRUE(permit) << i;
    permits.push_back(std::move(*permit));
  }
  EXPECT_EQ(bucket.semaphore()->available_permits(), 0u);
  EXPECT_FALSE(bucket.acquire_for_retry(RetryErrorKind::ServerError, at(0), {}));

  permits.pop_back();  // dropping returns its tokens
  EXPECT_EQ(bucket.semaphore()->available_permits(), 5u);
  permits.back().forget();
  permits.pop_back();  // a forgotten permit keeps them out
  EXPECT_EQ(bucket.semaphore()->available_permits(), 5u);

  struct Case {
    TokenBucketSettings settings;
    RetryErrorKind kind;
    std::uint64_t cost;
  };
  TokenBucketSettings v2_1;
  v2_1.retry_cost = 14;
  v2_1.timeout_retry_cost = 14;
  TokenBucketSettings free_retries;
  free_retries.retry_cost = 0;
  const Case cases[] = {
      {{}, RetryErrorKind::ThrottlingError, 5},    {{}, RetryErrorKind::TransientError, 10},
      {{}, RetryErrorKind::ServerError, 5},        {{}, RetryErrorKind::ClientError, 5},
      {v2_1, RetryErrorKind::ServerError, 14},     {v2_1, RetryErrorKind::TransientError, 14},
      {v2_1, RetryErrorKind::ThrottlingError, 5},  {free_retries, RetryErrorKind::ServerError, 0},
  };
  for (const auto& c : cases) {
    const TokenBucket fresh = bucket_with(c.settings);
    auto permit = fresh.acquire_for_retry(c.kind, at(0), {});
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->count(), c.cost) << debug_text(c.kind);
    EXPECT_EQ(fresh.semaphore()->available_permits(), 500 - c.cost) << debug_text(c.kind);
  }
}

TEST(ForgixRetryBudget, RewardsAndRegenerationStayWithinTheCapacity) {
  TokenBucketSettings rewarded;
  rewarded.success_reward = 0.4F;
  rewarded.retry_cost = 0;
  const TokenBucket bucket = bucket_with(rewarded);
  drain(bucket);
  for (int i = 0; i < 3; ++i) bucket.reward_success();
  EXPECT_FLOAT_EQ(bucket.fractional_tokens().load(), 1.2F);
  ASSERT_TRUE(bucket.acquire_for_retry(RetryErrorKind::ServerError, at(0), {}));
  EXPECT_EQ(bucket.semaphore()->available_permits(), 1u);
  EXPECT_NEAR(bucket.fractional_tokens().load(), 0.2F, 1e-6F);

  // Room for one token only: the whole part leaves the counter anyway.
  TokenBucketSettings small;
  small.capacity = 10;
  small.retry_cost = 0;
  const TokenBucket nearly_full = bucket_with(small);
  nearly_full.semaphore()->try_acquire(1)->forget();
  nearly_full.fractional_tokens().store(3.7F);
  ASSERT_TRUE(nearly_full.acquire_for_retry(RetryErrorKind::ServerError, at(0), {}));
  EXPECT_EQ(nearly_full.semaphore()->available_permits(), 10u);
  EXPECT_NEAR(nearly_full.fractional_tokens().load(), 0.7F, 1e-6F);

  // A reward never lifts the counter past the capacity.
  TokenBucketSettings big_reward = small;
  big_reward.success_reward = 5.0F;
  const TokenBucket generous = bucket_with(big_reward);
  generous.fractional_tokens().store(9.9F);
  generous.reward_success();
  EXPECT_FLOAT_EQ(generous.fractional_tokens().load(), 10.0F);

  nearly_full.regenerate_token();  // full: nothing
  EXPECT_EQ(nearly_full.semaphore()->available_permits(), 10u);
  nearly_full.semaphore()->try_acquire(2)->forget();
  nearly_full.regenerate_token();
  EXPECT_EQ(nearly_full.semaphore()->available_permits(), 9u);
}

TEST(ForgixRetryBudget, RefillsOncePerSecondAndNotWhenTheClockGoesBack) {
  TokenBucketSettings refilling;
  refilling.capacity = 10;
  refilling.refill_rate = 1.0F;
  refilling.retry_cost = 0;
  const TokenBucket bucket = bucket_with(refilling);
  drain(bucket);
  bucket.last_refill_time_secs().store(1000);
  struct Step {
    types::SystemTime now;
    std::uint64_t tokens;
  };
  const Step steps[] = {
      {{1000, 200'000'000}, 0},  // the same second
      {at(1001), 1},
      {{1001, 900'000'000}, 1},  // once per second
      {at(999), 1},              // the clock went back
      {at(-5), 1},               // before the epoch reads as 0
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(bucket.acquire_for_retry(RetryErrorKind::ServerError, step.now, {}));
    EXPECT_EQ(bucket.semaphore()->available_permits(), step.tokens) << debug_text(step.now);
  }
  EXPECT_EQ(bucket.last_refill_time_secs().load(), 0u);
}

TEST(ForgixRetryBudget, ACorruptedFractionalCounterIsReset) {
  const TokenBucket bucket;
  drain(bucket);
  kelvo::platform::testing::LogCapture logs("qiz_forgix_runtime::client::retries::token_bucket=error");
  for (const float corrupt : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    bucket.fractional_tokens().store(corrupt);
    EXPECT_FALSE(bucket.acquire_for_retry(RetryErrorKind::ServerError, at(0), {}));
    EXPECT_EQ(bucket.fractional_tokens().load(), 0.0F);
  }
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0].message, "Fractional tokens corrupted to: nan, resetting to 0.0");
  EXPECT_EQ(logs.lines()[0].level, kelvo::platform::log::Level::Error);
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries
