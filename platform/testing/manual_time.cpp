#include "platform/testing/manual_time.hpp"

#include <stdexcept>

#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

void run_on_manual_time(boost::asio::io_context& io, async::ManualClock& clock, const std::function<bool()>& done,
                        const ManualTime& time) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the work did not finish in time");
    // Read before the poll: a job that ends meanwhile has queued its caller's
    // wake-up, which the poll runs.
    const bool busy = time.busy_elsewhere && time.busy_elsewhere();
    io.restart();
    if (io.poll() > 0 || done()) continue;
    // Nothing to run now: wait for the rest of the world, which time alone
    // does not move on.
    io.restart();
    if (busy || clock.sleepers() == 0) {
      if (io.run_one_for(time.outside_pace) == 0 && io.stopped() && !busy) {
        throw std::runtime_error("the work is stuck: nothing left to run and nothing sleeps");
      }
      continue;
    }
    if (io.run_one_for(time.outside_pace) > 0) continue;
    if (time.between) {
      time.between();
      if (done()) return;
    }
    clock.advance(time.step);
  }
}

}  // namespace kelvo::platform::testing
