/*
 * Asks the standard retry strategy for its decisions directly, with no orchestrator or network.
 * Each test builds a config bag and components, then puts the retry question after an attempt
 * whose number, outcome and classification it chooses. The bag lives across those questions, so a
 * permit taken for one retry is settled by the next call. Answers are compared as short text, and
 * bucket, limiter and long-polling slot are read through handles that share state with the copies
 * in the bag.
 */
#include "sdk/qiz-forgix-runtime/client/retries/strategy/standard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/rate_limiter_map.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {
namespace {

using runtime_api::InterceptorContext;
using runtime_api::RetryAction;
using runtime_api::RetryConfig;
using runtime_api::RetryErrorKind;
using runtime_api::ShouldAttempt;
using runtime_api::ShouldAttemptResult;

constexpr std::string_view kStandardFilter = "qiz_forgix_runtime::client::retries::strategy::standard=debug";

// Answers whatever the test last set.
struct SettableClassifier final : runtime_api::RetryClassifier {
  std::string debug() const override { return "SettableClassifier"; }
  RetryAction classify_retry(const InterceptorContext&) const override { return *answer; }
  std::string_view name() const override { return "settable"; }
  // Held by pointer so that a test can change the verdict after the classifier has been handed to
  // the components, and classify_retry() can stay const.
  std::shared_ptr<RetryAction> answer = std::make_shared<RetryAction>(RetryAction::no_action_indicated());
};

// One client's strategy and one operation's bag, with the finished attempt's
// outcome and classification set by the test.
struct Decision {
  explicit Decision(RetryConfig config, RetryPartition partition = RetryPartition("decisions"),
                    std::optional<types::SystemTime> now = types::SystemTime{1'000'000, 0},
                    TokenBucket bucket = TokenBucket())
      : bucket(std::move(bucket)), partition(std::move(partition)) {
    auto parts = runtime_api::testing::stub_parts();
    parts.retry_classifiers.push_back({"test", runtime_api::SharedRetryClassifier(classifier)});
    if (now) parts.time_source.emplace(runtime_api::Tracked<async::SharedTimeSource>{"test", async::shared_static_time_source(*now)});
    components = std::make_unique<runtime_api::RuntimeComponents>(std::move(parts));
    types::Layer layer("test");
    layer.store_put(std::move(config));
    // The this-> is needed: the constructor parameters of the same names hide the members and have
    // already been moved from.
    layer.store_put(this->bucket);
    layer.store_put(this->partition);
    layer.store_put(backoff);
    cfg.push_shared_layer(std::move(layer).freeze());
  }

  // The retry question after attempt `attempt`, failed or not, classified as `verdict`.
  ShouldAttemptResult after(std::uint32_t attempt, bool failed, RetryAction verdict) {
    *classifier->answer = std::move(verdict);
    // Overwrites the attempt number from the previous call but leaves the rest of the interceptor
    // state, including a held retry permit, in place.
    cfg.interceptor_state().store_put(runtime_api::RequestAttempts{attempt});
    InterceptorContext context(runtime_api::Input::erase(std::string("input")));
    // A success is simply a context with no error set; the strategy needs no response body here.
    if (failed) context.set_output_or_error(std::unexpected(runtime_api::OrchestratorError::other(types::text_error("failed"))));
    return strategy.should_attempt_retry(context, *components, cfg);
  }

  std::uint64_t tokens() const { return bucket.semaphore()->available_permits(); }

  std::shared_ptr<SettableClassifier> classifier = std::make_shared<SettableClassifier>();
  TokenBucket bucket;
  RetryPartition partition;
  runtime_api::LongPollingBackoff backoff;
  std::unique_ptr<runtime_api::RuntimeComponents> components;
  types::ConfigBag cfg;
  // A jitter factor fixed at 1.0, so delays are the full backoff: 1 s, 2 s, 4 s and so on up to 20
  // s.
  StandardRetryStrategy strategy{[] { return 1.0; }};
};

// Carries no server hint, so the delay comes from the backoff or the limiter alone.
RetryAction retry(RetryErrorKind kind) { return RetryAction::retry_indicated({kind, std::nullopt}); }

RetryConfig config_with(std::uint32_t max_attempts, runtime_api::RetryMode mode = runtime_api::RetryMode::Standard) {
  RetryConfig config;
  config.mode = mode;
  config.max_attempts = max_attempts;
  return config;
}

std::string answer_text(const ShouldAttemptResult& result) {
  if (!result) return "error";
  if (std::holds_alternative<ShouldAttempt::Yes>(result->answer)) return "yes";
  if (std::holds_alternative<ShouldAttempt::No>(result->answer)) return "no";
  return "after " + types::duration_text(std::get<ShouldAttempt::YesAfterDelay>(result->answer).delay);
}

TEST(ForgixStandardRetry, DecisionsGiveTheirReasons) {
  struct Case {
    std::string_view name;
    std::uint32_t max_attempts;
    std::uint32_t attempt;
    RetryAction verdict;
    std::string answer;
    std::string record;
  };
  constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // A limit of 0 behaves like a limit of 1: the first attempt has been made and no retry follows.
  // The last row shows that a huge limit neither overflows nor stops early; its backoff is simply
  // capped.
  const Case cases[] = {
      {"no verdict", 3, 1, RetryAction::no_action_indicated(), "no",
       "attempt #1 classified as NoActionIndicated, not retrying"},
      {"forbidden", 3, 1, RetryAction::retry_forbidden(), "no", "attempt #1 classified as RetryForbidden, not retrying"},
      {"no retries configured", 0, 1, retry(RetryErrorKind::ServerError), "no",
       "not retrying because we are out of attempts"},
      {"one attempt", 1, 1, retry(RetryErrorKind::ServerError), "no", "not retrying because we are out of attempts"},
      {"retry", 3, 2, retry(RetryErrorKind::ServerError), "after 2s",
       "attempt #2 failed with RetryIndicated(RetryableError { kind: ServerError, retry_after: None }); retrying after 2s"},
      {"no end of attempts", kLargest, 40, retry(RetryErrorKind::ThrottlingError), "after 20s",
       "retrying after 20s"},
  };
  for (const auto& c : cases) {
    // A new Decision for each row, so no permit or attempt number carries over.
    Decision decision(config_with(c.max_attempts));
    kelvo::platform::testing::LogCapture logs(kStandardFilter);
    EXPECT_EQ(answer_text(decision.after(c.attempt, true, c.verdict)), c.answer) << c.name;
    EXPECT_TRUE(logs.contains(c.record)) << c.name;
  }

  Decision decision(config_with(3));
  kelvo::platform::testing::LogCapture logs(kStandardFilter);
  EXPECT_EQ(answer_text(decision.strategy.should_attempt_initial_request(*decision.components, decision.cfg)), "yes");
  EXPECT_TRUE(logs.contains("no client rate limiter configured, so no token is required for the initial request."));
}

TEST(ForgixStandardRetry, OutOfAttemptsStillUpdatesTheLimiterAndSettlesTheBudget) {
  const TokenBucket own_bucket;
  const ClientRateLimiter own_limiter(1'000'000.0);
  // The same bucket goes into the partition and the bag, so tokens() reads the one the strategy
  // settles, whichever of the two it uses.
  Decision decision(config_with(1, runtime_api::RetryMode::Adaptive),
                    RetryPartition::custom("out-of-attempts", own_bucket, own_limiter), types::SystemTime{1'000'000, 0},
                    own_bucket);
  // Lowers the bucket to 497 first. On a full bucket the regenerated token would be lost to the
  // limit of 500 and the check below could not see it.
  decision.bucket.semaphore()->try_acquire(3)->forget();
  kelvo::platform::testing::LogCapture logs(kStandardFilter);
  // A successful attempt that a classifier still wants retried.
  EXPECT_EQ(answer_text(decision.after(1, false, retry(RetryErrorKind::ServerError))), "no");
  EXPECT_TRUE(logs.contains("not retrying because we are out of attempts"));
  EXPECT_EQ(decision.tokens(), 498u);                    // one token regenerated
  // The count is still 1 because the limiter was created at the same second; an update in a later
  // half second would have closed the bucket and reset it to 0.
  EXPECT_EQ(own_limiter.state().request_count, 1u);      // the limiter saw the attempt
  EXPECT_FALSE(find_rate_limiter(decision.partition));  // a Custom partition stays out of the map
}

TEST(ForgixRetryBudget, RetriesArePaidForAndSuccessesPayBack) {
  // The attempt limit is set out of reach so that only the budget can end the retries.
  Decision decision(config_with(std::numeric_limits<std::uint32_t>::max()));
  // A server error costs 5 permits, so 100 retries use up all 500. The attempt number stays 1,
  // which keeps the delay at 1 s.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(answer_text(decision.after(1, true, retry(RetryErrorKind::ServerError))), "after 1s") << i;
  }
  // Each granted retry forgot the permit it replaced; the last one is held.
  EXPECT_EQ(decision.tokens(), 0u);
  {
    kelvo::platform::testing::LogCapture logs(kStandardFilter);
    // The refusal must not disturb the permit held from the last granted retry; the first success
    // below still returns its 5.
    EXPECT_EQ(answer_text(decision.after(1, true, retry(RetryErrorKind::ServerError))), "no");
    EXPECT_TRUE(logs.contains("attempt #1 failed with ServerError; not enough retry quota."));
  }
  EXPECT_EQ(decision.backoff.take(), std::nullopt);  // not a long-polling operation

  struct Step {
    std::string_view name;
    std::uint64_t tokens;
  };
  // The first success gives back the held 5. The second finds no permit to return and adds a
  // single token instead, giving 6.
  const Step successes[] = {{"the held permit comes back", 5}, {"an empty slot regenerates one", 6}};
  for (const auto& step : successes) {
    EXPECT_EQ(answer_text(decision.after(1, false, RetryAction::no_action_indicated())), "no");
    EXPECT_EQ(decision.tokens(), step.tokens) << step.name;
  }

  Decision full(config_with(3));
  EXPECT_EQ(answer_text(full.after(1, false, RetryAction::no_action_indicated())), "no");
  // A success on a full bucket regenerates nothing beyond the limit.
  EXPECT_EQ(full.tokens(), 500u);

  TokenBucketSettings rewarded;
  rewarded.success_reward = 0.5F;
  Decision rewarding(config_with(3), RetryPartition("rewarding"), types::SystemTime{1'000'000, 0},
                     TokenBucket::from_settings(rewarded).value());
  // A transient error costs 10, leaving 490.
  ASSERT_EQ(answer_text(rewarding.after(1, true, retry(RetryErrorKind::TransientError))), "after 1s");
  EXPECT_EQ(answer_text(rewarding.after(2, false, RetryAction::no_action_indicated())), "no");
  EXPECT_EQ(rewarding.tokens(), 490u);  // with a reward the permit is forgotten
  // The reward is kept as a fraction beside the whole permits, so half a token does not yet change
  // the 490.
  EXPECT_FLOAT_EQ(rewarding.bucket.fractional_tokens().load(), 0.5F);
}

TEST(ForgixRetryBudget, AnEmptyBucketLeavesTheDelayToALongPollingOperation) {
  RetryConfig config = config_with(5);
  config.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_0, types::Duration::from_secs(3), true};
  Decision decision(config);
  // forget() drops the permit object without returning its 500 permits, leaving the bucket empty
  // for the whole test.
  decision.bucket.semaphore()->try_acquire(500)->forget();
  EXPECT_EQ(answer_text(decision.after(2, true, retry(RetryErrorKind::ServerError))), "no");
  // The strategy answers no but leaves the backoff it would have used in the shared slot for the
  // caller to sleep: a 3 s base doubled at attempt 2 is 6 s.
  EXPECT_EQ(decision.backoff.take(), types::Duration::from_secs(6));
}

TEST(ForgixClientRateLimiter, AClockBeforeTheEpochReadsAsZero) {
  // This limiter is registered in the process-wide map under the partition's name, so the name
  // must not be shared with another test.
  const RetryPartition partition("before-the-epoch");
  Decision decision(config_with(3, runtime_api::RetryMode::Adaptive), partition, types::SystemTime{-3600, 0});
  EXPECT_EQ(standard_retry::seconds_since_epoch(**decision.components->time_source()), 0.0);
  // In adaptive mode the initial request also goes through the limiter; asking creates it at the
  // clamped time 0, which is why the map lookup below finds it.
  EXPECT_EQ(answer_text(decision.strategy.should_attempt_initial_request(*decision.components, decision.cfg)), "yes");
  const auto limiter = find_rate_limiter(partition);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->state().time_of_last_throttle, 0.0);
  // Throttled: the limiter is enabled with an empty capacity and asks for 10 / 0.5 s, capped.
  EXPECT_EQ(answer_text(decision.after(1, true, retry(RetryErrorKind::ThrottlingError))), "after 20s");
  EXPECT_TRUE(limiter->state().enabled);
}

TEST(ForgixClientRateLimiter, AdaptiveModeDelaysOnlyWhenTheLimiterRunsShort) {
  // Created at the Decision's fixed time. That clock never moves, so no capacity refills between
  // the calls below.
  const ClientRateLimiter limiter(1'000'000.0);
  Decision decision(config_with(10, runtime_api::RetryMode::Adaptive),
                    RetryPartition::custom("adaptive", TokenBucket(), limiter));
  // Granted while dormant: the delay is the plain backoff.
  EXPECT_EQ(answer_text(decision.after(2, true, retry(RetryErrorKind::ServerError))), "after 2s");
  // Throttled: enabled with an empty capacity, so the limiter's delay (10 / 0.5 s, capped) wins.
  EXPECT_EQ(answer_text(decision.after(3, true, retry(RetryErrorKind::ThrottlingError))), "after 20s");
  EXPECT_TRUE(limiter.state().enabled);
  // The refused retry charged nothing: a shortage of 1 remains, and at 0.5 per second it takes 2
  // s. Had the 10 been deducted, the delay would be far longer.
  const auto first = decision.strategy.should_attempt_initial_request(*decision.components, decision.cfg);
  EXPECT_EQ(answer_text(first), "after 2s");  // cost 1 at 0.5 per second
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries::strategy
