/*
 * Checks that a static source keeps giving the instant it was made with, that a system source
 * reads its clock afresh on each call, and how the sources and the timeout error render as text.
 */
#include "sdk/qiz-forgix-async/time_source.hpp"

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "sdk/qiz-forgix-async/timed_out_error.hpp"

namespace qiz::forgix::async {
namespace {

using namespace std::chrono_literals;

TEST(ForgixTimeSource, StaticSourceAnswersOneInstant) {
  const SharedTimeSource source = shared_static_time_source(SystemTime{1'700'000'000, 5});
  EXPECT_EQ(source->now(), (SystemTime{1'700'000'000, 5}));
  EXPECT_EQ(source->now(), source->now());
  EXPECT_EQ(debug_text(source),
            "SharedTimeSource(StaticTimeSource { time: SystemTime { seconds: 1700000000, nanos: 5 } })");
}

TEST(ForgixTimeSource, SystemSourceFollowsTheClock) {
  // The second argument starts the wall clock 1000s after the epoch, apart from the monotonic
  // start.
  kelvo::platform::async::ManualClock clock(kelvo::platform::async::TimePoint{},
                                            std::chrono::system_clock::time_point{} + 1000s);
  const SystemTimeSource source(clock);
  EXPECT_EQ(source.now(), (SystemTime{1000, 0}));
  clock.advance(1500ms);
  // 1000s + 1500ms is 1001 whole seconds and 500,000,000 nanoseconds.
  EXPECT_EQ(source.now(), (SystemTime{1001, 500'000'000}));
  EXPECT_EQ(source.debug(), "SystemTimeSource");
}

TEST(ForgixTimeSource, TimedOutErrorTexts) {
  EXPECT_EQ(TimedOutError{}.to_string(), "timed out");
  EXPECT_EQ(debug_text(TimedOutError{}), "TimedOutError");
}

}  // namespace
}  // namespace qiz::forgix::async
