/*
 * Checks the request info header, which joins an optional deadline, the attempt number and the
 * maximum number of attempts. Each case starts from a fixed clock, changes the clock or the
 * operation's state, runs the hook once and compares the whole header. A deadline that can't be
 * computed or written is left out without failing the request, but a missing time source is an
 * error.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-runtime/request_info/interceptor.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/tests/interceptor_fixture.hpp"

namespace qiz::runtime::request_info {
namespace {

using qiz::runtime::testing::Operation;
namespace types = qiz::forgix::types;
namespace runtime_api = qiz::forgix::runtime_api;
using service_clock_skew::AttemptSkew;

// 2024-03-01T12:00:05.700Z
constexpr types::SystemTime kNoon{1709294405, 700'000'000};

// Stores everything a full header needs. With the clock at 12:00:05.7 the 10 second read timeout
// gives 12:00:15.7, written as 120015 because the fraction is dropped.
void attempt_of_three(Operation& op, std::uint32_t attempt) {
  op.bag.interceptor_state().store_put(runtime_api::RequestAttempts{attempt});
  runtime_api::RetryConfig retry;
  retry.max_attempts = 3;
  op.bag.interceptor_state().store_put(retry);
  runtime_api::TimeoutConfig timeouts;
  timeouts.read_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(10));
  op.bag.interceptor_state().store_put(timeouts);
}

// arrange runs after the clock has been set to kNoon, so a case may move the clock again.
struct InfoCase {
  std::string_view label;
  std::function<void(Operation&)> arrange;
  std::string header;
};

TEST(QizRuntimeRequestInfo, HeaderValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The first attempt carries no deadline although a timeout is stored, which is why the deadline
  // cases use attempt 2. A missing retry config drops the max part, while a missing attempt count
  // is written as 0.
  const std::vector<InfoCase> cases = {
      {"first attempt", [](Operation& op) { attempt_of_three(op, 1); }, "attempt=1; max=3"},
      {"retry carries the deadline", [](Operation& op) { attempt_of_three(op, 2); },
       "ttl=20240301T120015Z; attempt=2; max=3"},
      {"skew moves the deadline",
       [](Operation& op) {
         attempt_of_three(op, 2);
         // The skew is in milliseconds and is added to the clock: 12:00:15.7 less 2 seconds is
         // 12:00:13.7, written as 120013.
         op.bag.interceptor_state().store_put(AttemptSkew{-2000});
       },
       "ttl=20240301T120013Z; attempt=2; max=3"},
      {"no retry config",
       [](Operation& op) {
         attempt_of_three(op, 1);
         op.bag.interceptor_state().unset<runtime_api::RetryConfig>();
       },
       "attempt=1"},
      {"no attempt count",
       [](Operation& op) {
         attempt_of_three(op, 1);
         op.bag.interceptor_state().unset<runtime_api::RequestAttempts>();
       },
       "attempt=0; max=3"},
      {"read timeout switched off",
       [](Operation& op) {
         attempt_of_three(op, 2);
         op.bag.interceptor_state().store_put(runtime_api::TimeoutConfig::disabled());
       },
       "attempt=2; max=3"},
      {"deadline past the year 9999",
       [](Operation& op) {
         attempt_of_three(op, 2);
         // Four seconds before the end of the year 9999, so adding 10 seconds gives a year with
         // five digits, which the format has no room for.
         op.clock->set({253402300795, 0});
       },
       "attempt=2; max=3"},
      {"largest skew",
       [&](Operation& op) {
         attempt_of_three(op, 2);
         // Still fits in the seconds of a time once divided by 1000, but lies far beyond the year
         // 9999.
         op.bag.interceptor_state().store_put(AttemptSkew{kMax});
       },
       "attempt=2; max=3"},
      {"most negative skew",
       [&](Operation& op) {
         attempt_of_three(op, 2);
         op.bag.interceptor_state().store_put(AttemptSkew{-kMax});
       },
       "attempt=2; max=3"},
      {"deadline overflows",
       [&](Operation& op) {
         attempt_of_three(op, 2);
         // Adding the 10 second timeout would pass the largest 64-bit number of seconds by 5.
         op.clock->set({kMax - 5, 0});
       },
       "attempt=2; max=3"},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new operation for each case keeps stored state and headers from leaking into the next one.
    Operation op;
    op.clock->set(kNoon);
    c.arrange(op);
    const auto result = RequestInfoInterceptor().modify_before_transmit(runtime_api::RequestViewMut(op.context),
                                                                        op.components(), op.bag);
    ASSERT_TRUE(result) << result.error()->display();
    EXPECT_EQ(op.request_header("vrx-sdk-request"), c.header);
  }
}

TEST(QizRuntimeRequestInfo, NeedsATimeSourceEvenWithoutDeadline) {
  Operation op;
  attempt_of_three(op, 1);
  // Passing false leaves the time source out. A first attempt would not write a deadline, yet the
  // hook still fails and adds no header.
  const auto result = RequestInfoInterceptor().modify_before_transmit(runtime_api::RequestViewMut(op.context),
                                                                      op.components(false), op.bag);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->display(), "A timesource must be provided");
  EXPECT_EQ(op.request_header("vrx-sdk-request"), "<absent>");
}

}  // namespace
}  // namespace qiz::runtime::request_info
