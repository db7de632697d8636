#include "platform/async/mutex.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    spawn(io.get_executor(), CancellationToken(), "waiter", [&, i]() -> Awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
    });
    drain(io);  // each waiter queues before the next one starts
  }
  EXPECT_TRUE(order.empty());
  held->unlock();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesWithoutTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  CancellationToken quitter;
  bool quitter_got_it = false;
  bool stayer_got_it = false;
  spawn(io.get_executor(), quitter, "quitter", [&]() -> Awaitable<void> {
    auto guard = co_await mutex.lock();
    quitter_got_it = true;
  });
  spawn(io.get_executor(), CancellationToken(), "stayer", [&]() -> Awaitable<void> {
    auto guard = co_await mutex.lock();
    stayer_got_it = true;
  });
  drain(io);
  quitter.cancel();
  drain(io);
  held->unlock();
  drain(io);
  EXPECT_FALSE(quitter_got_it);
  EXPECT_TRUE(stayer_got_it);
  EXPECT_TRUE(mutex.try_lock());  // the stayer released it
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  ManualClock clock;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(pool.get_executor(), CancellationToken(), "worker", [&]() -> Awaitable<void> {
      for (int round = 0; round < 200; ++round) {
        auto guard = co_await mutex.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await clock.sleep(0s);  // a suspension point while holding the lock
        ++total;
        --inside;
      }
    }));
  }
  pool.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 8 * 200);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::optional<LockGuard> first_reader;
  spawn(io.get_executor(), CancellationToken(), "r1", [&]() -> Awaitable<void> {
    first_reader = co_await lock.read();
    events.push_back("r1");
  });
  drain(io);
  spawn(io.get_executor(), CancellationToken(), "w", [&]() -> Awaitable<void> {
    auto guard = co_await lock.write();
    events.push_back("w");
  });
  drain(io);
  for (const char* name : {"r2", "r3"}) {
    spawn(io.get_executor(), CancellationToken(), name, [&, name]() -> Awaitable<void> {
      auto guard = co_await lock.read();
      events.push_back(name);
    });
  }
  drain(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1"}));
  first_reader.reset();
  drain(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "w", "r2", "r3"}));
}

}  // namespace
}  // namespace kelvo::platform::async
