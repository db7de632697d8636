#pragma once

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/manual_time.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::vm::stop::testing {

template <class T>
struct Timed {
  T result;
  platform::async::Duration elapsed;  // on the manual clock
};

// Runs `work` on `io`, moving `clock` on by `step` whenever every task
// waits on it (`pool` idle among them), and reports how far the clock moved.
template <class T>
Timed<T> run_on_manual_clock(boost::asio::io_context& io, platform::async::ManualClock& clock,
                             const platform::async::BlockingPool& pool, platform::Awaitable<T> work,
                             platform::async::Duration step = std::chrono::milliseconds(50)) {
  using namespace std::chrono_literals;
  const auto start = clock.now();
  auto future =
      boost::asio::co_spawn(io, platform::testing::detail::optional_result(std::move(work)), boost::asio::use_future);
  platform::testing::run_on_manual_time(io, clock, [&] { return future.wait_for(0s) == std::future_status::ready; },
                                        {.step = step, .busy_elsewhere = [&] { return !pool.idle(); }});
  return Timed<T>{std::move(*future.get()), clock.now() - start};
}

}  // namespace kelvo::shim::vm::stop::testing
