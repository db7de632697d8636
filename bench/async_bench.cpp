// Cost of the async primitives on one thread: an uncontended mutex round
// trip, a channel hand-off, and a wait that another coroutine ends.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::platform::Awaitable;
using namespace kelvo::platform::async;

void BM_MutexLockUnlock(benchmark::State& state) {
  asio::io_context io;
  AsyncMutex mutex;
  auto loop = [&]() -> Awaitable<void> {
    for (auto _ : state) {
      // The guard dies at the end of each iteration, so the unlock is timed too and the next lock
      // finds the mutex free.
      auto guard = co_await mutex.lock();
      benchmark::DoNotOptimize(guard);
    }
  };
  asio::co_spawn(io, loop, asio::detached);
  // Runs the coroutine on this thread. It refers to state, mutex and the lambda itself, which
  // therefore have to outlive this call.
  io.run();
}
BENCHMARK(BM_MutexLockUnlock);

void BM_ChannelPingPong(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  // Takes a copy of the sender. The original is dropped below, before the coroutines start.
  auto producer = [&, tx = tx]() mutable -> Awaitable<void> {
    for (int i = 0;; ++i) {
      const bool sent = co_await tx.send(i);
      if (!sent) co_return;
    }
  };
  auto consumer = [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await rx.receive());
    // Closing the receiver makes a send return false, which is the producer's one way out of its
    // endless loop.
    rx.close();
  };
  { auto unused = std::move(tx); }
  asio::co_spawn(io, std::move(producer), asio::detached);
  asio::co_spawn(io, std::move(consumer), asio::detached);
  io.run();
}
BENCHMARK(BM_ChannelPingPong);

}  // namespace
