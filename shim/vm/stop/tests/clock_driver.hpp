#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::vm::stop::testing {

template <class T>
struct Timed {
  T result;
  platform::async::Duration elapsed;  // on the manual clock
};

// Runs `work` on `io`, moving `clock` on by `step` whenever the work sleeps
// on it, and reports how far the clock moved. Blocking-pool jobs finish on
// their own threads, so the loop waits a little for their results.
template <class T>
Timed<T> run_on_manual_clock(boost::asio::io_context& io, platform::async::ManualClock& clock,
                             platform::Awaitable<T> work,
                             platform::async::Duration step = std::chrono::milliseconds(50)) {
  using namespace std::chrono_literals;
  const auto start = clock.now();
  auto future =
      boost::asio::co_spawn(io, platform::testing::detail::optional_result(std::move(work)), boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("work did not finish");
    io.restart();
    io.run_one_for(5ms);
    if (clock.sleepers() > 0 && future.wait_for(0s) != std::future_status::ready) clock.advance(step);
  }
  return Timed<T>{std::move(*future.get()), clock.now() - start};
}

}  // namespace kelvo::shim::vm::stop::testing
