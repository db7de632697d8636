// Driving work whose timers run on a manual clock: the clock moves on only
// once every task waits on it, however slow the machine is.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"

namespace kelvo::platform::testing {

struct ManualTime {
  // How far the clock moves at a time.
  async::Duration step = std::chrono::milliseconds(10);
  // Whether work goes on off the io_context, blocking-pool jobs say: the
  // clock waits for it.
  std::function<bool()> busy_elsewhere{};
  // Runs before each move of the clock.
  std::function<void()> between{};
  // Real time the world outside the process (child processes and the
  // sockets to them) gets to answer before the clock moves: a pace for
  // them, never a measure of anything.
  std::chrono::milliseconds outside_pace{10};
};

// Runs `io` until `done` holds, moving `clock` on by `time.step` only when
// nothing on `io` is ready to run, nothing goes on elsewhere, something
// sleeps on the clock, and nothing came from outside for `time.outside_pace`.
// Throws when `done` does not hold within kHangLimit.
void run_on_manual_time(boost::asio::io_context& io, async::ManualClock& clock, const std::function<bool()>& done,
                        const ManualTime& time = {});

}  // namespace kelvo::platform::testing
