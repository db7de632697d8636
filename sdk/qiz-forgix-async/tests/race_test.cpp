#include "sdk/qiz-forgix-async/race.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"

namespace qiz::forgix::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace platform_async = kelvo::platform::async;
using kelvo::platform::Awaitable;
using kelvo::platform::testing::drain;

// How a task spawned with a cancellation signal ended.
template <class T>
struct Ended {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
};

template <class T>
void spawn_into(asio::io_context& io, Awaitable<T> task, asio::cancellation_signal& cancel, Ended<T>& ended) {
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr error, T value) {
                   ended = {true, error, error ? std::nullopt : std::optional<T>(std::move(value))};
                 }));
}

TEST(ForgixRace, QuietSleepEndsCancelledWithoutAnException) {
  platform_async::ManualClock manual;
  struct Case {
    std::string name;
    platform_async::Clock* clock;
  };
  for (const Case& c : {Case{"real clock", &platform_async::real_clock()}, Case{"manual clock", &manual}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const RuntimeSleep sleeper(*c.clock);
    asio::cancellation_signal quiet_cancel;
    asio::cancellation_signal plain_cancel;
    std::optional<std::exception_ptr> quiet;
    std::optional<std::exception_ptr> plain;
    asio::co_spawn(io, sleeper.quiet_sleep(Duration::from_secs(60)),
                   asio::bind_cancellation_slot(quiet_cancel.slot(), [&](std::exception_ptr e) { quiet = e; }));
    asio::co_spawn(io, sleeper.sleep(Duration::from_secs(60)),
                   asio::bind_cancellation_slot(plain_cancel.slot(), [&](std::exception_ptr e) { plain = e; }));
    drain(io);
    quiet_cancel.emit(asio::cancellation_type::terminal);
    plain_cancel.emit(asio::cancellation_type::terminal);
    drain(io);
    ASSERT_TRUE(quiet && plain);
    EXPECT_FALSE(*quiet);
    EXPECT_TRUE(*plain);
  }
}

TEST(ForgixRace, BodyAgainstSleepOnTheManualClock) {
  struct Case {
    std::string name;
    platform_async::Duration body_takes;
    std::optional<int> result;  // none: the sleep ran out first
  };
  const Case cases[] = {
      {"body first", 1s, 7},
      {"sleep first", 3s, std::nullopt},
      {"same clock step: the body wins", 2s, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    platform_async::ManualClock clock;
    const RuntimeSleep sleeper(clock);
    auto body = [](platform_async::Clock& clock, platform_async::TimePoint until) -> Awaitable<int> {
      co_await clock.sleep_until(until);
      co_return 7;
    };
    asio::cancellation_signal cancel;
    Ended<std::optional<int>> ended;
    spawn_into(io, race_sleep(body(clock, clock.now() + c.body_takes), sleep_for_race(sleeper, Duration::from_secs(2))),
               cancel, ended);
    drain(io);
    for (int second = 0; second < 3 && !ended.done; ++second) {
      clock.advance(1s);
      drain(io);
    }
    ASSERT_TRUE(ended.done);
    ASSERT_TRUE(ended.value);
    EXPECT_EQ(*ended.value, c.result);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// On expiry the body is cancelled and awaited: a body that takes its
// cancellation for an answer still ends in the timeout, once, after it ended.
TEST(ForgixRace, ExpiryOutlastsABodyThatAnswersItsCancellation) {
  asio::io_context io;
  platform_async::ManualClock clock;
  const RuntimeSleep sleeper(clock);
  bool body_ended = false;
  auto body = [](platform_async::Clock& clock, bool& ended) -> Awaitable<int> {
    try {
      co_await clock.sleep_until(platform_async::TimePoint::max());
    } catch (const boost::system::system_error&) {
    }
    ended = true;
    co_return 7;
  };
  asio::cancellation_signal cancel;
  Ended<std::optional<int>> ended;
  spawn_into(io, race_sleep(body(clock, body_ended), sleep_for_race(sleeper, Duration::from_secs(2))), cancel, ended);
  drain(io);
  clock.advance(2s);
  drain(io);
  ASSERT_TRUE(ended.done);
  EXPECT_TRUE(body_ended);
  ASSERT_TRUE(ended.value);
  EXPECT_EQ(*ended.value, std::nullopt);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Cancelled from outside, the quiet sleep must not pass for an expiry.
TEST(ForgixRace, CancelledFromOutsideIsNoTimeout) {
  asio::io_context io;
  platform_async::ManualClock clock;
  const RuntimeSleep sleeper(clock);
  asio::cancellation_signal cancel;
  Ended<std::optional<int>> ended;
  auto body = [](platform_async::Clock& clock) -> Awaitable<int> {
    co_await clock.sleep_until(platform_async::TimePoint::max());
    co_return 7;
  };
  spawn_into(io, race_sleep(body(clock), sleep_for_race(sleeper, Duration::from_secs(60))), cancel, ended);
  drain(io);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(ended.done);
  EXPECT_TRUE(ended.error);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The body's own exception comes out of the race, whether the body waited
// before throwing or threw before it ever waited.
TEST(ForgixRace, BodyExceptionComesOut) {
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "after a wait" : "at once");
    asio::io_context io;
    platform_async::ManualClock clock;
    const RuntimeSleep sleeper(clock);
    auto body = [](bool waits) -> Awaitable<int> {
      if (waits) co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("body failed");
    };
    asio::cancellation_signal cancel;
    Ended<std::optional<int>> ended;
    spawn_into(io, race_sleep(body(waits), sleep_for_race(sleeper, Duration::from_secs(2))), cancel, ended);
    drain(io);
    ASSERT_TRUE(ended.done);
    ASSERT_TRUE(ended.error);
    try {
      std::rethrow_exception(ended.error);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "body failed");
    }
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// Awaits until cancelled; a real-clock sleep, so that a race's deadline
// and its body's wait sit on the same context's timers.
Awaitable<int> until_cancelled() {
  co_await platform_async::real_clock().sleep_until(platform_async::TimePoint::max());
  co_return 7;
}

// Runs `io` until `done()`; false when nothing was left to run before that.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  io.restart();
  // The bound only stops a broken deadline from hanging the test.
  while (!done()) {
    if (io.run_one_for(std::chrono::seconds(30)) == 0) return false;
  }
  return true;
}

// Real-clock deadlines of one context share a timer: a shorter one added
// inside a longer one still ends its body in time, and once both races have
// ended no timer keeps the context's run() from returning.
TEST(ForgixRace, NestedRealClockDeadlines) {
  asio::io_context io;
  const RuntimeSleep sleeper;
  auto outer_body = [&sleeper]() -> Awaitable<bool> {
    const auto inner = co_await race_sleep(until_cancelled(), sleep_for_race(sleeper, Duration::from_millis(5)));
    co_return !inner;
  };
  asio::cancellation_signal cancel;
  Ended<std::optional<bool>> ended;
  spawn_into(io, race_sleep(outer_body(), sleep_for_race(sleeper, Duration::from_secs(3600))), cancel, ended);
  ASSERT_TRUE(run_until(io, [&] { return ended.done; }));
  ASSERT_FALSE(ended.error);
  ASSERT_TRUE(ended.value && *ended.value);
  EXPECT_EQ(**ended.value, true);
  drain(io);
  EXPECT_TRUE(io.stopped());
}

// Two races side by side: after the first deadline the timer is armed for
// the second.
TEST(ForgixRace, SideBySideRealClockDeadlinesEachRunOut) {
  asio::io_context io;
  const RuntimeSleep sleeper;
  asio::cancellation_signal cancels[2];
  Ended<std::optional<int>> ended[2];
  spawn_into(io, race_sleep(until_cancelled(), sleep_for_race(sleeper, Duration::from_millis(5))), cancels[0],
             ended[0]);
  spawn_into(io, race_sleep(until_cancelled(), sleep_for_race(sleeper, Duration::from_millis(20))), cancels[1],
             ended[1]);
  ASSERT_TRUE(run_until(io, [&] { return ended[0].done && ended[1].done; }));
  for (const auto& race : ended) {
    ASSERT_TRUE(race.value);
    EXPECT_EQ(*race.value, std::nullopt);
  }
  drain(io);
  EXPECT_TRUE(io.stopped());
}

// A race started as soon as the one before it ended finds the shared timer
// still armed for the earlier deadline, and runs out all the same.
TEST(ForgixRace, RealClockRaceRightAfterAnotherRunsOut) {
  asio::io_context io;
  const RuntimeSleep sleeper;
  auto one_after_another = [&sleeper]() -> Awaitable<bool> {
    auto ready = []() -> Awaitable<int> { co_return 7; };
    const auto first = co_await race_sleep(ready(), sleep_for_race(sleeper, Duration::from_millis(5)));
    const auto second = co_await race_sleep(until_cancelled(), sleep_for_race(sleeper, Duration::from_millis(5)));
    co_return first == 7 && !second;
  };
  asio::cancellation_signal cancel;
  Ended<bool> ended;
  spawn_into(io, one_after_another(), cancel, ended);
  ASSERT_TRUE(run_until(io, [&] { return ended.done; }));
  ASSERT_FALSE(ended.error);
  EXPECT_EQ(ended.value, true);
  drain(io);
  EXPECT_TRUE(io.stopped());
}

// A context destroyed while a real-clock race waits takes the race, its
// queued deadline and the shared timer down with it.
TEST(ForgixRace, ContextDestroyedWithARealClockRaceWaiting) {
  const RuntimeSleep sleeper;
  Ended<std::optional<int>> ended;
  {
    asio::io_context io;
    asio::cancellation_signal cancel;
    spawn_into(io, race_sleep(until_cancelled(), sleep_for_race(sleeper, Duration::from_secs(3600))), cancel, ended);
    drain(io);
  }
  EXPECT_FALSE(ended.done);
}

}  // namespace
}  // namespace qiz::forgix::async
