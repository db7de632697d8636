#include "platform/async/timeout.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

Awaitable<int> fails_at_once() {
  throw std::runtime_error("broken");
  co_return 0;
}

Awaitable<int> fails_after(Clock& clock, Duration wait) {
  co_await clock.sleep(wait);
  throw std::runtime_error("broken");
}

// A work's own exception ends the race at once: it is not held back until
// the time or the token runs out, nor taken for either.
TEST(RaceWithTime, TheWorksExceptionComesOutAtOnce) {
  struct Case {
    const char* name;
    std::function<Awaitable<int>(ManualClock&, const CancellationToken&)> race;
  };
  const Case cases[] = {
      {"timeout, throws at once",
       [](ManualClock& clock, const CancellationToken&) -> Awaitable<int> {
         auto outcome = co_await with_timeout(clock, 30s, fails_at_once());
         co_return outcome.value_or(-1);
       }},
      {"deadline, throws after a wait",
       [](ManualClock& clock, const CancellationToken&) -> Awaitable<int> {
         auto outcome = co_await with_deadline(clock, clock.now() + 30s, fails_after(clock, 1s));
         co_return outcome.value_or(-1);
       }},
      {"token, throws at once",
       [](ManualClock&, const CancellationToken& token) -> Awaitable<int> {
         auto outcome = co_await until_cancelled(token, fails_at_once());
         co_return outcome.value_or(-1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    CancellationToken token;
    std::optional<std::string> error;
    spawn(io.get_executor(), CancellationToken(), "race", [&]() -> Awaitable<void> {
      try {
        co_await c.race(clock, token);
        error = "no exception";
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    });
    drain(io);
    clock.advance(1s);
    drain(io);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "broken");
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// Cancelled from outside, the race passes the work's cancellation on rather
// than reporting the time or the token as having run out.
TEST(RaceWithTime, ACancelledAwaiterEndsCancelledNotTimedOut) {
  struct Case {
    const char* name;
    std::function<Awaitable<bool>(ManualClock&, const CancellationToken&)> race;
  };
  const Case cases[] = {
      {"timeout",
       [](ManualClock& clock, const CancellationToken&) -> Awaitable<bool> {
         co_return (co_await with_timeout(clock, 30s, clock.sleep(1h))).has_value();
       }},
      {"token",
       [](ManualClock& clock, const CancellationToken& token) -> Awaitable<bool> {
         co_return co_await until_cancelled(token, clock.sleep(1h));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    CancellationToken outer;
    CancellationToken token;
    std::string outcome;
    spawn(io.get_executor(), outer, "race", [&]() -> Awaitable<void> {
      try {
        outcome = co_await c.race(clock, token) ? "finished" : "ran out";
      } catch (const boost::system::system_error& e) {
        outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
      }
    });
    drain(io);
    outer.cancel();
    drain(io);
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(RaceWithTime, TheQuietSleepTellsWhetherItRanOut) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken cancel;
  std::optional<bool> ran_out;
  std::optional<bool> cut_short;
  spawn(io.get_executor(), CancellationToken(), "sleeper",
        [&]() -> Awaitable<void> { ran_out = co_await clock.sleep_until_quietly(clock.now() + 1s); });
  spawn(io.get_executor(), cancel, "cut short",
        [&]() -> Awaitable<void> { cut_short = co_await clock.sleep_until_quietly(clock.now() + 1h); });
  drain(io);
  cancel.cancel();
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(ran_out, true);
  EXPECT_EQ(cut_short, false);
  EXPECT_EQ(testing::run(io, real_clock().sleep_until_quietly(real_clock().now())), true);
}

}  // namespace
}  // namespace kelvo::platform::async
