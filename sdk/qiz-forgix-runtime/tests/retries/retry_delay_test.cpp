/*
 * Tables for the two calculations behind a retry's wait: retry_delay(), which combines backoff,
 * server hint and limiter delay, and the conversions from float seconds to Duration that it relies
 * on. The jitter factor and the limiter's answer are passed in as plain values, so each row has
 * one exact result. Some rows also name the debug record that explains the choice.
 */
#include "sdk/qiz-forgix-runtime/client/retries/strategy/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/duration_seconds.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {
namespace {

using runtime_api::RetryConfig;
using runtime_api::RetryErrorKind;
using runtime_api::RetrySpec;
using runtime_api::RetrySpecVersion;
using types::Duration;

Duration secs(std::uint64_t seconds) { return Duration::from_secs(seconds); }

RetryConfig standard() {
  RetryConfig config;
  config.max_attempts = std::numeric_limits<std::uint32_t>::max();
  return config;  // initial 1 s, max 20 s
}

// Under V2_1 the given base replaces the 1 s initial backoff for errors other than throttling. At
// attempt 2 a 50 ms base gives 100 ms for a server error, while throttling still gives 2 s.
RetryConfig v2_1(Duration non_throttling_base) {
  RetryConfig config = standard();
  config.retry_spec = RetrySpec{RetrySpecVersion::V2_1, non_throttling_base, std::nullopt};
  return config;
}

RetryConfig huge_base() {
  RetryConfig config = standard();
  // 2^63 s still fits a Duration, but the doubling at attempt 2 makes 2^64 s, one past the largest
  // whole second, so the conversion fails and the maximum backoff is used.
  config.initial_backoff = secs(std::uint64_t{1} << 63);
  return config;
}

TEST(ForgixStandardRetry, DelayFollowsTheBackoffTheHintAndTheLimiter) {
  constexpr std::uint64_t kLargestHintMs = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    RetryConfig config;
    RetryErrorKind kind;
    std::optional<Duration> hint;
    std::uint32_t attempts;
    // Jitter factor, applied after the cap: attempt 6 gives 32 s, capped to 20 s, and 0.5 makes it
    // 10 s. Jitter before the cap would give 16 s.
    double r;
    std::optional<Duration> limiter;
    Duration delay;
    // Text that must appear in the debug log; left empty, the log is not checked.
    std::string_view record = {};
  };
  const auto server = RetryErrorKind::ServerError;
  const auto throttling = RetryErrorKind::ThrottlingError;
  // The plain term is the base times 2^(attempts - 1), at most 20 s. Without a retry spec a hint
  // replaces that term, even with a shorter wait, and is only capped. Under V2_1 it is held
  // between the term t_i and t_i + 5 s: with t_i = 2 s, hints of 0, 4 and 60 s become 2, 4 and 7
  // s. A limiter delay takes precedence over the hint and is capped as well.
  const Case cases[] = {
      {"first", standard(), server, {}, 1, 1.0, {}, secs(1)},
      {"second", standard(), server, {}, 2, 1.0, {}, secs(2)},
      {"third", standard(), server, {}, 3, 1.0, {}, secs(4)},
      {"capped", standard(), server, {}, 6, 1.0, {}, secs(20)},
      {"past 2^32", standard(), server, {}, 40, 1.0, {}, secs(20)},
      {"largest attempt", standard(), server, {}, std::numeric_limits<std::uint32_t>::max(), 1.0, {}, secs(20)},
      {"jitter halves", standard(), server, {}, 6, 0.5, {}, secs(10)},
      {"jitter zero", standard(), server, {}, 3, 0.0, {}, secs(0)},
      {"v2_1 non-throttling base", v2_1(Duration::from_millis(50)), server, {}, 2, 1.0, {}, Duration::from_millis(100)},
      {"v2_1 throttling base", v2_1(Duration::from_millis(50)), throttling, {}, 2, 1.0, {}, secs(2)},
      {"v2_1 hint below t_i", v2_1(secs(1)), server, secs(0), 2, 1.0, {}, secs(2)},
      {"v2_1 hint above t_i + 5 s", v2_1(secs(1)), server, secs(60), 2, 1.0, {}, secs(7),
       "x-vrx-retry-after bounded to 7s (t_i=2s)"},
      {"v2_1 hint inside", v2_1(secs(1)), server, secs(4), 2, 1.0, {}, secs(4)},
      {"v2_1 largest hint", v2_1(secs(1)), server, Duration::from_millis(kLargestHintMs), 2, 1.0, {}, secs(7)},
      {"hint capped", standard(), server, secs(60), 1, 1.0, {}, secs(20),
       "explicit request from server to delay 20s before retrying"},
      {"largest hint capped", standard(), server, Duration::from_millis(kLargestHintMs), 1, 1.0, {}, secs(20)},
      {"hint below the term", standard(), server, secs(0), 3, 1.0, {}, secs(0)},
      {"overflowing term", huge_base(), server, {}, 2, 1.0, {}, secs(20),
       "falling back to 20s as `Duration` could not be created for exponential backoff: cannot convert float "
       "seconds to Duration: value is too big"},
      {"limiter delay capped", standard(), server, secs(60), 1, 1.0, secs(30), secs(20),
       "rate limiter has requested a 20s delay before retrying"},
      {"limiter delay wins over hint", standard(), server, secs(1), 3, 1.0, secs(3), secs(3)},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so a record written by an earlier row cannot satisfy this one.
    kelvo::platform::testing::LogCapture logs("qiz_forgix_runtime::client::retries::strategy::standard=debug");
    const Duration delay = retry_delay(c.config, {c.kind, c.hint}, c.attempts, c.r, c.limiter, {});
    EXPECT_EQ(types::duration_text(delay), types::duration_text(c.delay)) << c.name;
    if (!c.record.empty()) {
      EXPECT_TRUE(logs.contains(c.record)) << c.name;
    }
  }
}

// Casting a NaN, negative or too large double to an unsigned integer is undefined in C++, so such
// inputs must be caught before the cast. The checked form refuses them; the saturating form gives
// zero for NaN and negatives and the largest Duration for the rest.
TEST(ForgixStandardRetry, FloatSecondsBecomeDurationsWithoutUndefinedCasts) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  constexpr Duration kLargest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  struct Case {
    double seconds;
    std::optional<Duration> checked;  // none: refused
    Duration saturated;
  };
  // 2.0 - 1e-10 has 999,999,999.9 nanoseconds, which rounds to a full second and must carry. The
  // last row is 2^64 - 2048, the largest double below 2^64.
  const Case cases[] = {
      {1.5, Duration{1, 500'000'000}, Duration{1, 500'000'000}},
      {2.0 - 1e-10, secs(2), secs(2)},  // nearest nanosecond, carried into the seconds
      {1e-10, Duration{}, Duration{}},
      {-1.0, std::nullopt, Duration{}},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, Duration{}},
      {kInfinity, std::nullopt, kLargest},
      {18446744073709551616.0, std::nullopt, kLargest},  // 2^64
      {18446744073709549568.0, secs(18446744073709549568u), secs(18446744073709549568u)},  // just below
  };
  for (const auto& c : cases) {
    const auto checked = try_duration_from_secs_f64(c.seconds);
    EXPECT_EQ(checked.has_value(), c.checked.has_value()) << c.seconds;
    if (checked && c.checked) {
      EXPECT_EQ(*checked, *c.checked) << c.seconds;
    }
    EXPECT_EQ(saturating_duration_from_secs_f64(c.seconds), c.saturated) << c.seconds;
  }
  EXPECT_EQ(saturating_add(kLargest, secs(5)), kLargest);
  // The nanoseconds sum to 1.3 s, so one second carries: 1 + 2 + 1 = 4 s and 0.3 s.
  EXPECT_EQ(saturating_add(Duration{1, 600'000'000}, Duration{2, 700'000'000}), (Duration{4, 300'000'000}));
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries::strategy
