#include "platform/async/cancellation.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

TEST(CancellationToken, ParentCancelWakesWaitersOnChildTokensAndTimers) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();

  bool token_waiter_woke = false;
  auto token_waiter = spawn(io.get_executor(), CancellationToken(), "token waiter", [&]() -> Awaitable<void> {
    co_await grandchild.cancelled();
    token_waiter_woke = true;
  });
  bool slept_through = false;
  auto sleeper = spawn(io.get_executor(), child, "sleeper", [&]() -> Awaitable<void> {
    co_await clock.sleep(1h);
    slept_through = true;
  });
  drain(io);
  ASSERT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(token_waiter.finished());

  parent.cancel();
  drain(io);

  EXPECT_TRUE(token_waiter_woke);
  EXPECT_TRUE(sleeper.finished());
  EXPECT_FALSE(slept_through);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, ChildCancelLeavesParentAlone) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
}

TEST(CancellationToken, IsStickyForLateWaitersAndCallbacks) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  token.cancel();  // idempotent

  int calls = 0;
  auto registration = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // Completes without anything else having to happen.
  testing::run(io, token.cancelled());
  testing::run(io, token.child().cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndNotAfterTheirRegistrationIsGone) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  token.on_cancel([&] { ++dropped; }).reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

// A callback that a cancel on another thread is running has ended by the
// time reset() returns. Were reset() not to wait, it would return while the
// callback is still held below, and see it unfinished.
TEST(CancellationToken, ResetWaitsForTheCallbackACancelIsRunning) {
  CancellationToken token;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool reset_returned = false;
  bool callback_done = false;
  auto registration = token.on_cancel([&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Gives a reset() that does not wait the time to return meanwhile.
    changed.wait_for(lock, 200ms, [&] { return reset_returned; });
    callback_done = true;
  });
  std::thread canceller([&] { token.cancel(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  registration.reset();
  {
    std::lock_guard lock(mutex);
    reset_returned = true;
    EXPECT_TRUE(callback_done);
    changed.notify_all();
  }
  canceller.join();
}

TEST(CancellationToken, ACallbackMayResetItsOwnRegistration) {
  CancellationToken token;
  CancellationRegistration registration;
  int calls = 0;
  registration = token.on_cancel([&] {
    ++calls;
    registration.reset();
  });
  token.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CancellationToken, AbandonedWaitLeavesTheTokenUsable) {
  asio::io_context io;
  CancellationToken token;
  CancellationToken stop;
  // A wait for `token` that is itself cancelled through its task.
  auto waiter = spawn(io.get_executor(), stop, "waiter", token.cancelled());
  drain(io);
  stop.cancel();
  drain(io);
  EXPECT_TRUE(waiter.finished());
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  testing::run(io, token.cancelled());
}

}  // namespace
}  // namespace kelvo::platform::async
